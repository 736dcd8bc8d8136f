// tavix_stat: statistics of a TAVX archive, or of the archive behind a tavix_mount mount.
#include "stat/driver.h"

int main(int argc, char **argv) { return stat_main(argc, argv); }
