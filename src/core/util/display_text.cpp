#include "util/display_text.h"

#include <cstdio>
#include <ctime>

namespace vex {

std::string formatBytes(std::int64_t bytes) {
    constexpr std::int64_t kib = 1024;
    constexpr std::int64_t mib = kib * 1024;
    constexpr std::int64_t gib = mib * 1024;
    char buf[64];
    if (bytes < kib) return std::to_string(bytes) + " B";
    if (bytes < mib) std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / kib);
    else if (bytes < gib) std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / mib);
    else std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / gib);
    return buf;
}

std::string formatTimestamp(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    ::tzset();  // follow TZ changes made while the process runs
    if (!::localtime_r(&t, &local)) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%d %02d:%02d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                  local.tm_hour, local.tm_min);
    return buf;
}

}  // namespace vex
