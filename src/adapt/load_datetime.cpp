// Date, time, timestamp and interval loaders: ISO text (DateStyle ISO) and
// the postgres IntervalStyle read straight into the datetime C interface.
// Values Python cannot hold (infinity, BC years, years past 9999, 24:00:00)
// raise DataError rather than come back wrong.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "adapt/load.h"

namespace pg::adapt {

const char out_of_range[] = "out of Python's range";

namespace {

constexpr const char not_iso[] = "not in the ISO format";
constexpr const char not_postgres[] = "not in the postgres interval style";

enum class Parse { ok, range, malformed };

struct Span {
  const char* p;
  const char* end;

  bool at_end() const { return p >= end; }
  bool take(char c) {
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  // Exactly `n` digits.
  bool fixed(int n, int& out) {
    if (end - p < n) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = p[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    p += n;
    out = v;
    return true;
  }
  // One to `max` digits.
  bool number(int max, int64_t& out) {
    int64_t v = 0;
    int n = 0;
    while (p < end && *p >= '0' && *p <= '9' && n < max) {
      v = v * 10 + (*p++ - '0');
      ++n;
    }
    if (n == 0 || (p < end && *p >= '0' && *p <= '9')) return false;
    out = v;
    return true;
  }
  bool rest_is(const char* word) {
    const char* q = p;
    for (; *word; ++word, ++q) {
      if (q >= end || *q != *word) return false;
    }
    if (q != end) return false;
    p = q;
    return true;
  }
};

struct Date {
  int year, month, day;
};
struct Clock {
  int hour, minute, second, micro;
};

bool is_infinity(const Span& s) {
  size_t n = static_cast<size_t>(s.end - s.p);
  return (n == 8 && std::equal(s.p, s.end, "infinity")) || (n == 9 && std::equal(s.p, s.end, "-infinity"));
}

// YYYY-MM-DD, the year with four or more digits.
Parse parse_date(Span& s, Date& d) {
  if (is_infinity(s)) return Parse::range;
  int64_t year;
  const char* start = s.p;
  if (!s.number(9, year) || s.p - start < 4 || !s.take('-') || !s.fixed(2, d.month) || !s.take('-') ||
      !s.fixed(2, d.day)) {
    return Parse::malformed;
  }
  if (year < 1 || year > 9999) return Parse::range;
  d.year = static_cast<int>(year);
  return Parse::ok;
}

// HH:MM:SS[.ffffff]
Parse parse_clock(Span& s, Clock& t) {
  if (!s.fixed(2, t.hour) || !s.take(':') || !s.fixed(2, t.minute) || !s.take(':') || !s.fixed(2, t.second)) {
    return Parse::malformed;
  }
  t.micro = 0;
  if (s.take('.')) {
    int digits = 0;
    while (!s.at_end() && *s.p >= '0' && *s.p <= '9') {
      if (++digits > 6) return Parse::malformed;
      t.micro = t.micro * 10 + (*s.p++ - '0');
    }
    if (digits == 0) return Parse::malformed;
    for (; digits < 6; ++digits) t.micro *= 10;
  }
  if (t.hour == 24) return Parse::range;  // the server's end of day
  return Parse::ok;
}

// +HH[:MM[:SS]] as seconds east of UTC.
Parse parse_offset(Span& s, int& seconds) {
  int sign;
  if (s.take('+')) {
    sign = 1;
  } else if (s.take('-')) {
    sign = -1;
  } else {
    return Parse::malformed;
  }
  int h, m = 0, sec = 0;
  if (!s.fixed(2, h)) return Parse::malformed;
  if (s.take(':')) {
    if (!s.fixed(2, m)) return Parse::malformed;
    if (s.take(':') && !s.fixed(2, sec)) return Parse::malformed;
  }
  seconds = sign * (h * 3600 + m * 60 + sec);
  return Parse::ok;
}

// A trailing " BC" is a year Python cannot hold; anything else left over is
// not ISO text.
Parse finish(Span& s) {
  if (s.at_end()) return Parse::ok;
  return s.rest_is(" BC") ? Parse::range : Parse::malformed;
}

Ref refuse(Parse status, const char* text, size_t length, const Column& column) {
  return refuse_value(text, length, column, status == Parse::range ? out_of_range : not_iso);
}

}  // namespace

Ref fixed_zone(int seconds) {
  PyDateTime_CAPI* api = imports.datetime;
  if (seconds == 0) return Ref::newref(api->TimeZone_UTC);
  Ref key = Ref::steal(PyLong_FromLong(seconds));
  if (!key) return key;
  PyObject* cached = PyDict_GetItemWithError(caches.offsets, key.get());  // borrowed
  if (cached) return Ref::newref(cached);
  if (PyErr_Occurred()) return Ref();
  Ref delta = Ref::steal(api->Delta_FromDelta(0, seconds, 0, 1, api->DeltaType));
  if (!delta) return delta;
  Ref zone = Ref::steal(api->TimeZone_FromTimeZone(delta.get(), nullptr));
  if (!zone || PyDict_SetItem(caches.offsets, key.get(), zone.get()) < 0) return Ref();
  return zone;
}

namespace {

// Builds a value that the parser found well formed; a ValueError from the
// constructor (a day the calendar lacks) becomes the column's DataError.
Ref checked(Ref value, const char* text, size_t length, const Column& column) {
  if (PG_LIKELY(value)) return value;
  if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) return value;
  PyErr_Clear();
  return refuse_value(text, length, column, out_of_range);
}

// Seconds of a timedelta that the session zone reports, compared with the
// text's offset.
bool offset_is(PyObject* delta, int seconds) {
  if (!PyObject_TypeCheck(delta, imports.datetime->DeltaType)) return false;
  return PyDateTime_DELTA_GET_MICROSECONDS(delta) == 0 &&
         PyDateTime_DELTA_GET_DAYS(delta) * 86400 + PyDateTime_DELTA_GET_SECONDS(delta) == seconds;
}

}  // namespace

Ref load_date(const char* text, size_t length, const Column& column) {
  Span s{text, text + length};
  Date d;
  Parse status = parse_date(s, d);
  if (status == Parse::ok) status = finish(s);
  if (PG_UNLIKELY(status != Parse::ok)) return refuse(status, text, length, column);
  PyDateTime_CAPI* api = imports.datetime;
  return checked(Ref::steal(api->Date_FromDate(d.year, d.month, d.day, api->DateType)), text, length, column);
}

Ref load_time(const char* text, size_t length, const Column& column) {
  Span s{text, text + length};
  Clock t;
  Parse status = parse_clock(s, t);
  if (status == Parse::ok && !s.at_end()) status = Parse::malformed;
  if (PG_UNLIKELY(status != Parse::ok)) return refuse(status, text, length, column);
  PyDateTime_CAPI* api = imports.datetime;
  return checked(Ref::steal(api->Time_FromTime(t.hour, t.minute, t.second, t.micro, Py_None, api->TimeType)),
                 text, length, column);
}

Ref load_timetz(const char* text, size_t length, const Column& column) {
  Span s{text, text + length};
  Clock t;
  int offset = 0;
  Parse status = parse_clock(s, t);
  if (status == Parse::ok) status = parse_offset(s, offset);
  if (status == Parse::ok && !s.at_end()) status = Parse::malformed;
  if (PG_UNLIKELY(status != Parse::ok)) return refuse(status, text, length, column);
  Ref zone = fixed_zone(offset);
  if (!zone) return zone;
  PyDateTime_CAPI* api = imports.datetime;
  return checked(
      Ref::steal(api->Time_FromTime(t.hour, t.minute, t.second, t.micro, zone.get(), api->TimeType)), text,
      length, column);
}

Ref load_timestamp(const char* text, size_t length, const Column& column) {
  Span s{text, text + length};
  Date d;
  Clock t;
  Parse status = parse_date(s, d);
  if (status == Parse::ok) status = s.take(' ') ? parse_clock(s, t) : Parse::malformed;
  if (status == Parse::ok) status = finish(s);
  if (PG_UNLIKELY(status != Parse::ok)) return refuse(status, text, length, column);
  PyDateTime_CAPI* api = imports.datetime;
  return checked(Ref::steal(api->DateTime_FromDateAndTime(d.year, d.month, d.day, t.hour, t.minute, t.second,
                                                          t.micro, Py_None, api->DateTimeType)),
                 text, length, column);
}

Ref load_timestamptz(const char* text, size_t length, const Column& column) {
  Span s{text, text + length};
  Date d;
  Clock t;
  int offset = 0;
  Parse status = parse_date(s, d);
  if (status == Parse::ok) status = s.take(' ') ? parse_clock(s, t) : Parse::malformed;
  if (status == Parse::ok) status = parse_offset(s, offset);
  if (status == Parse::ok) status = finish(s);
  if (PG_UNLIKELY(status != Parse::ok)) return refuse(status, text, length, column);
  PyDateTime_CAPI* api = imports.datetime;
  PyObject* zone = column.zone;
  if (zone && zone != Py_None) {
    // The server wrote the local time of the session zone: the value is those
    // fields in the zone, with the fold that gives the text's offset (the
    // second fold only matters in the hour a clock goes back).
    for (int fold = 0; fold < 2; ++fold) {
      Ref local = checked(Ref::steal(api->DateTime_FromDateAndTimeAndFold(
                              d.year, d.month, d.day, t.hour, t.minute, t.second, t.micro, zone, fold,
                              api->DateTimeType)),
                          text, length, column);
      if (!local) return local;
      Ref delta = Ref::steal(PyObject_CallMethodOneArg(zone, imports.str_utcoffset, local.get()));
      if (!delta) return delta;
      if (PG_LIKELY(offset_is(delta.get(), offset))) return local;
    }
  }
  Ref fixed = fixed_zone(offset);
  if (!fixed) return fixed;
  Ref value = checked(Ref::steal(api->DateTime_FromDateAndTime(d.year, d.month, d.day, t.hour, t.minute,
                                                               t.second, t.micro, fixed.get(),
                                                               api->DateTimeType)),
                      text, length, column);
  if (!value || !zone || zone == Py_None) return value;
  // The zone disagrees with the server about this instant (other tz data):
  // the same instant, moved into the zone where Python can reach it.
  Ref moved = Ref::steal(PyObject_CallMethodOneArg(value.get(), imports.str_astimezone, zone));
  if (moved || !PyErr_ExceptionMatches(PyExc_OverflowError)) return moved;
  PyErr_Clear();
  return value;
}

Ref load_interval(const char* text, size_t length, const Column& column) {
  // [N year[s]] [N mon[s]] [N day[s]] [[+|-]H:MM:SS[.ffffff]], or 00:00:00.
  // Years count 365 days and months 30, as timedelta has neither.
  Span s{text, text + length};
  int64_t days = 0;
  int64_t micros = 0;
  bool any = false;
  while (!s.at_end()) {
    if (any && !s.take(' ')) return refuse_value(text, length, column, not_postgres);
    any = true;
    int64_t sign = 1;
    if (s.take('-')) {
      sign = -1;
    } else {
      s.take('+');
    }
    int64_t value;
    if (!s.number(18, value)) return refuse_value(text, length, column, not_postgres);
    if (s.take(':')) {
      // The time part: hours may exceed 24, and its sign covers all of it.
      int minutes, seconds;
      if (!s.fixed(2, minutes) || !s.take(':') || !s.fixed(2, seconds) || value > 2562047788) {
        return refuse_value(text, length, column, not_postgres);
      }
      int64_t fraction = 0;
      if (s.take('.')) {
        int digits = 0;
        while (!s.at_end() && *s.p >= '0' && *s.p <= '9') {
          if (++digits > 6) return refuse_value(text, length, column, not_postgres);
          fraction = fraction * 10 + (*s.p++ - '0');
        }
        if (digits == 0) return refuse_value(text, length, column, not_postgres);
        for (; digits < 6; ++digits) fraction *= 10;
      }
      micros = sign * (((value * 60 + minutes) * 60 + seconds) * 1000000 + fraction);
      if (!s.at_end()) return refuse_value(text, length, column, not_postgres);
      break;
    }
    if (!s.take(' ')) return refuse_value(text, length, column, not_postgres);
    int64_t unit;
    const char* word = s.p;
    while (!s.at_end() && *s.p >= 'a' && *s.p <= 'z') ++s.p;
    std::string_view name(word, static_cast<size_t>(s.p - word));
    if (name == "year" || name == "years") {
      unit = 365;
    } else if (name == "mon" || name == "mons") {
      unit = 30;
    } else if (name == "day" || name == "days") {
      unit = 1;
    } else {
      return refuse_value(text, length, column, not_postgres);
    }
    if (value > (int64_t{1} << 40)) return refuse_value(text, length, column, out_of_range);
    days += sign * value * unit;
  }
  if (!any) return refuse_value(text, length, column, not_postgres);
  // Normalised as timedelta keeps it: whole days, then 0 <= seconds < 86400.
  constexpr int64_t day = int64_t{86400} * 1000000;
  int64_t extra = micros / day;
  int64_t rest = micros % day;
  if (rest < 0) {
    rest += day;
    --extra;
  }
  days += extra;
  if (days > 999999999 || days < -999999999) return refuse_value(text, length, column, out_of_range);
  PyDateTime_CAPI* api = imports.datetime;
  return Ref::steal(api->Delta_FromDelta(static_cast<int>(days), static_cast<int>(rest / 1000000),
                                         static_cast<int>(rest % 1000000), 1, api->DeltaType));
}

}  // namespace pg::adapt
