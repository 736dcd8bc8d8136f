// Selectors, the modification-time filter, date parsing and permission strings.
#pragma once

#include <cstdint>

struct TimeFilter {
  int64_t after = -1;   // inclusive lower bound; negative: none
  int64_t before = -1;  // inclusive upper bound; negative: none
  int year = 0;         // UTC year; 0: none
};

int selector_matches(const char *selector, const char *path);
int path_selected(const char *path, const char *const *selectors, int count);
int time_filter_active(const TimeFilter *filter);
int time_filter_matches(const TimeFilter *filter, int64_t mtime);
int parse_date(const char *text, int end_of_day, int64_t *seconds);
void mode_string(int is_dir, uint32_t mode, char out[11]);

// A selector with shell wildcards as tar's --wildcards reads it: fnmatch without FNM_PATHNAME
// ('*', '?' and '[...]' match '/' as well) and with FNM_LEADING_DIR (a match of a leading
// directory selects everything below it); trailing slashes are ignored. A selector without
// wildcards selects what selector_matches does. 1 or 0.
int wildcard_selector_matches(const char *pattern, const char *path);

// parse_date, with the date and time read in the local time zone (TZ); the last second of the
// local day for a day alone with `end_of_day`. 0, or -1 for a malformed or impossible date.
int parse_date_local(const char *text, int end_of_day, int64_t *seconds);
// time_filter_matches with --year counted in local time when `local` is set.
int time_filter_matches_in(const TimeFilter *filter, int64_t mtime, int local);
