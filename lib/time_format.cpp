// Time and quantity formatting for logs and messages.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "str_util.h"

namespace {

// localtime_r fills the caller's own struct, so threads do not share the static one that localtime
// uses. Starting from zeros keeps the fields defined if the conversion fails.
std::tm local_time(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// Binary units, largest first.
struct UNIT {
    double size;
    const char* name;
};
// The order matters: nbytes_to_string takes the first unit that its value reaches.
constexpr UNIT byte_units[] = {
    {1099511627776.0, "TB"}, {1073741824.0, "GB"}, {1048576.0, "MB"}, {1024.0, "KB"}};

}  // namespace

const char* time_to_string(double t) {
    static char buf[100];
    // This is a constant and not the static buffer, so it leaves an earlier result intact.
    if (t == 0) return "---";
    const std::tm tm = local_time(static_cast<time_t>(t));
    strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &tm);
    return buf;
}

const char* log_stamp(char* buf) {
    const std::tm tm = local_time(time(nullptr));
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(buf, LOG_STAMP_SIZE, "%s (%d):", when, static_cast<int>(getpid()));
    return buf;
}

const char* precision_time_to_string(double t) {
    static char buf[100];
    // floor rather than a cast keeps the fraction non-negative before 1970: -0.25 becomes second
    // -1 plus 0.75, printed as .7500.
    double whole = std::floor(t);
    int ten_thousandths = static_cast<int>((t - whole) * 10000);
    // A fraction that rounds to 1 (a tiny negative time) would print as .10000.
    if (ten_thousandths >= 10000) {
        whole += 1;
        ten_thousandths = 0;
    }
    const std::tm tm = local_time(static_cast<time_t>(whole));
    char date[64];
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(buf, sizeof(buf), "%s.%04d", date, ten_thousandths);
    return buf;
}

// The fraction is dropped first. 90061 seconds is 1 day, with 25 % 24 = 1 hour, 1501 % 60 = 1
// minute and 1 second left over, giving "1 days 01:01:01".
std::string timediff_format(double secs) {
    const long long total = static_cast<long long>(secs);
    const long long s = total % 60;
    const long long m = (total / 60) % 60;
    const long long h = (total / 3600) % 24;
    const long long days = total / 86400;
    char buf[128];
    if (total < 60) {
        snprintf(buf, sizeof(buf), "00:00:%02lld", s);
    } else if (total < 3600) {
        snprintf(buf, sizeof(buf), "00:%02lld:%02lld", m, s);
    } else if (total < 86400) {
        snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld", h, m, s);
    } else {
        snprintf(buf, sizeof(buf), "%lld days %02lld:%02lld:%02lld", days, h, m, s);
    }
    return buf;
}

void mysql_timestamp(double t, char* out) {
    const std::tm tm = local_time(static_cast<time_t>(t));
    // Larger than the 14 digits need, because a year beyond 9999 takes more; the copy below then
    // cuts the text to what out holds.
    char buf[80];
    const int n = snprintf(buf, sizeof(buf), "%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // 14 digits and the NUL. A failed snprintf gives an empty string.
    copy_truncated(out, 15, buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void secs_to_hmsf(double secs, char* out) {
    // Hundredths are counted as a whole number first, so that 0.29 s is 29 and not 28.
    const double hundredths_total = secs > 0 ? std::round(secs * 100) : 0;
    // 3725.5 s is 372550 hundredths: 50 left over, 3725 % 60 = 5 s, 62 % 60 = 2 min and 372550 /
    // 360000 = 1 h, printed as "1h02m05s50".
    const unsigned long long total = static_cast<unsigned long long>(hundredths_total);
    const unsigned long long hundredths = total % 100;
    const unsigned long long s = (total / 100) % 60;
    const unsigned long long m = (total / 6000) % 60;
    const unsigned long long h = total / 360000;
    snprintf(out, 32, "%lluh%02llum%02llus%02llu", h, m, s, hundredths);
}

void nbytes_to_string(double nbytes, double total, char* out, size_t len) {
    if (len == 0) return;
    // total picks the unit when it is given, so both numbers share one: 512 of 2048 prints
    // "0.25/2.00 KB", although 512 alone would print as bytes.
    const double ref = total != 0 ? total : nbytes;
    for (const UNIT& u : byte_units) {
        if (ref >= u.size) {
            if (total != 0) {
                snprintf(out, len, "%0.2f/%0.2f %s", nbytes / u.size, total / u.size, u.name);
            } else {
                snprintf(out, len, "%0.2f %s", nbytes / u.size, u.name);
            }
            return;
        }
    }
    // Reached when the reference value is below 1024, negative values included.
    if (total != 0) {
        snprintf(out, len, "%0.0f/%0.0f bytes", nbytes, total);
    } else {
        snprintf(out, len, "%0.0f bytes", nbytes);
    }
}

// Works out the duration in each unit, wrapped at the next larger one, then joins the pieces from
// years down to seconds. For 2.5 days with smallest unit 2, years are left out, the day part gives
// "2 days " and the hours, 60 mod 24, give "12.00 hr ".
int ndays_to_string(double days, int smallest_unit, char* out) {
    if (days < 0 || !out) return ERR_NULL;
    const double years = days / 365.25;
    const double day_part = std::fmod(days, 365.25);
    const double hours = std::fmod(days * 24, 24);
    const double minutes = std::fmod(days * 24 * 60, 60);
    const double seconds = std::fmod(days * 24 * 3600, 60);

    std::string text;
    char piece[NDAYS_STRING_LEN];
    // One unit: with decimals when it is the smallest, as a whole number above 1 when
    // larger, left out when smaller. Whole numbers go through trunc and "%.0f" so that
    // an enormous duration cannot overflow an int.
    auto add = [&](int unit, double value, const char* exact_fmt, const char* whole_fmt,
                   const char* plural) {
        // The smallest unit is printed even when it is 0, so a short duration still yields text.
        // The plural applies only above 1: exactly one day prints "1.00 day ".
        if (smallest_unit == unit) {
            snprintf(piece, sizeof(piece), exact_fmt, value, value > 1 ? plural : "");
        } else if (smallest_unit < unit && value > 1) {
            snprintf(piece, sizeof(piece), whole_fmt, std::trunc(value), plural);
        } else {
            return;
        }
        text += piece;
    };
    // The calls run from the largest unit down because each one appends to text. Both formats
    // consume two arguments, so units without a plural still have a %s, which gets an empty
    // string.
    add(4, years, "%.3f yr %s", "%.0f yr %s", "");
    add(3, day_part, "%.2f day%s ", "%.0f day%s ", "s");
    add(2, hours, "%.2f hr %s", "%.0f hr %s", "");
    add(1, minutes, "%.2f min %s", "%.0f min %s", "");
    add(0, seconds, "%.2f sec %s", "%.0f sec %s", "");
    // Cuts the joined text to the size the caller promised.
    snprintf(out, NDAYS_STRING_LEN, "%s", text.c_str());
    return 0;
}
