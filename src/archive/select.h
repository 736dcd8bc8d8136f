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
