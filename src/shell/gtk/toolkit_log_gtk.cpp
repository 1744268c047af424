#include "shell/toolkit_log.hpp"

#include <cstring>
#include <string_view>

#include <glib.h>

#include "log/log.hpp"

namespace qv {
namespace {

GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer)
{
    if (g_log_writer_default_would_drop(flags, nullptr))
        return G_LOG_WRITER_HANDLED;
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value)
            domain = static_cast<const char*>(fields[i].value);
        else if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].value)
            message = static_cast<const char*>(fields[i].value);
    }
    log::Level level = log::Level::Debug;
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        level = log::Level::Error;
    else if (flags & G_LOG_LEVEL_WARNING)
        level = log::Level::Warn;
    else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        level = log::Level::Info;
    log::write(level, domain, message);
    return G_LOG_WRITER_HANDLED;
}

} // namespace

void route_toolkit_log() { g_log_set_writer_func(&write_glib_record, nullptr, nullptr); }

} // namespace qv
