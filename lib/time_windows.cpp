/*
 * Decides whether a moment falls outside the allowed hours. TIME_PREFS turns a time into a local
 * weekday and hour, then asks that day's span if it is present, else its own base span. Each span
 * sorts its hours into always, never or between before comparing.
 */
#include "time_windows.h"

#include <ctime>

bool TIME_SPAN::suspended(double hour) const {
    switch (mode()) {
        case Always:
            return false;
        case Never:
            return true;
        case Between:
            break;
    }
    // From 8 to 17, hour 12 is allowed and 18 suspended; from 22 to 6, hour 23 is allowed and 12
    // suspended.
    if (start_hour < end_hour) {
        return hour < start_hour || hour > end_hour;
    }
    // Across midnight: allowed from start to 24 and from 0 to end.
    return hour >= end_hour && hour < start_hour;
}

TIME_SPAN::TimeMode TIME_SPAN::mode() const {
    if (start_hour == end_hour || (start_hour == 0 && end_hour == 24)) {
        return Always;
    }
    if (start_hour == 24 && end_hour == 0) {
        return Never;
    }
    return Between;
}

void WEEK_PREFS::clear() {
    for (TIME_SPAN& day : days) {
        day = TIME_SPAN();
    }
}

void WEEK_PREFS::set(int day, double start, double end) {
    // A rejected call leaves the day's earlier span in place.
    if (day < 0 || day > 6 || start == end) {
        return;
    }
    days[day] = TIME_SPAN(start, end);
}

void WEEK_PREFS::set(int day, const TIME_SPAN& span) {
    set(day, span.start_hour, span.end_hour);
}

void WEEK_PREFS::unset(int day) {
    if (day < 0 || day > 6) {
        return;
    }
    // Only the flag changes; the hours stay stored.
    days[day].present = false;
}

void TIME_PREFS::clear() {
    // Assigns the base part alone, so week needs its own clear.
    static_cast<TIME_SPAN&>(*this) = TIME_SPAN();
    week.clear();
}

bool TIME_PREFS::suspended(double t) const {
    time_t seconds = static_cast<time_t>(t);
    struct tm local {};
    localtime_r(&seconds, &local);
    // 13:30:00 becomes 13.5.
    double hour = local.tm_hour + local.tm_min / 60.0 + local.tm_sec / 3600.0;
    const TIME_SPAN& day = week.days[local.tm_wday];
    return day.present ? day.suspended(hour) : TIME_SPAN::suspended(hour);
}
