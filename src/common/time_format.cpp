#include "common/time_format.h"

#include <cstdio>
#include <ctime>

namespace tarvolo {
namespace {

std::string format(SystemTime when, bool utc) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(when);
  if (secs > when) secs -= seconds(1);
  const auto micros = duration_cast<microseconds>(when - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (micros) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    out += buf;
  }
  if (utc) out += "+00:00";
  return out;
}

bool read_int(const std::string& s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string local_iso(SystemTime when) { return format(when, false); }
std::string local_iso_now() { return local_iso(std::chrono::system_clock::now()); }
std::string utc_iso(SystemTime when) { return format(when, true); }
std::string utc_iso_now() { return utc_iso(std::chrono::system_clock::now()); }

std::optional<SystemTime> parse_iso(const std::string& text) {
  std::tm tm{};
  int year, month, day, hour = 0, minute = 0, second = 0;
  long long micros = 0;
  if (!read_int(text, 0, 4, year) || text.size() < 10 || text[4] != '-' ||
      !read_int(text, 5, 2, month) || text[7] != '-' || !read_int(text, 8, 2, day))
    return std::nullopt;
  size_t pos = 10;
  std::optional<int> offset_minutes;
  if (pos < text.size()) {
    if ((text[pos] != 'T' && text[pos] != ' ') || !read_int(text, pos + 1, 2, hour) ||
        text.size() < pos + 6 || text[pos + 3] != ':' || !read_int(text, pos + 4, 2, minute))
      return std::nullopt;
    pos += 6;
    if (pos < text.size() && text[pos] == ':') {
      if (!read_int(text, pos + 1, 2, second)) return std::nullopt;
      pos += 3;
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        size_t start = ++pos;
        int scale = 100000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          if (scale > 0) micros += (text[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return std::nullopt;
      }
    }
    if (pos < text.size()) {
      if (text[pos] == 'Z' && pos + 1 == text.size()) {
        offset_minutes = 0;
        ++pos;
      } else if (text[pos] == '+' || text[pos] == '-') {
        int oh, om = 0;
        if (!read_int(text, pos + 1, 2, oh)) return std::nullopt;
        size_t next = pos + 3;
        if (next < text.size() && text[next] == ':') ++next;
        if (next < text.size()) {
          if (!read_int(text, next, 2, om)) return std::nullopt;
          next += 2;
        }
        if (next != text.size() || oh > 23 || om > 59) return std::nullopt;
        offset_minutes = (text[pos] == '-' ? -1 : 1) * (oh * 60 + om);
        pos = next;
      }
    }
    if (pos != text.size()) return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t t;
  if (offset_minutes) {
    t = timegm(&tm) - static_cast<std::time_t>(*offset_minutes) * 60;
  } else {
    tm.tm_isdst = -1;
    t = mktime(&tm);
  }
  if (tm.tm_mday != day) return std::nullopt;  // normalised away: no such date
  return std::chrono::system_clock::from_time_t(t) + std::chrono::microseconds(micros);
}

}  // namespace tarvolo
