// Daily time windows in which the host may compute or use the network, with per-weekday
// exceptions. Hours run from 0 to 24; a window whose start lies after its end runs across
// midnight.
#pragma once

// One daily window. `start_hour` equal to `end_hour` (or 0 to 24) means "always allowed";
// 24 to 0 means "never allowed".
struct TIME_SPAN {
    enum TimeMode { Always = 7000, Never = 7001, Between = 7002 };

    bool present = false;
    double start_hour = 0;
    double end_hour = 0;

    TIME_SPAN() = default;
    TIME_SPAN(double start, double end) : present(true), start_hour(start), end_hour(end) {}

    // Whether the hour of the day `hour` (0 to 24, fractions allowed) lies outside the window.
    bool suspended(double hour) const;
    TimeMode mode() const;
};

// A window for each weekday, index 0 Sunday to 6 Saturday (the numbering of struct tm).
struct WEEK_PREFS {
    TIME_SPAN days[7];

    void clear();
    // Both setters ignore a weekday outside 0-6 and a window whose start equals its end.
    void set(int day, double start, double end);
    void set(int day, const TIME_SPAN& span);
    void unset(int day);
};

// A base window (its hours are this record's own `start_hour` and `end_hour`) that applies
// on every weekday without a window of its own in `week`.
struct TIME_PREFS : TIME_SPAN {
    WEEK_PREFS week;

    void clear();
    // Whether the moment `t` (seconds since the epoch) lies outside the window of its local
    // weekday. Note: this hides TIME_SPAN::suspended(hour), which takes an hour of the day.
    bool suspended(double t) const;
};
