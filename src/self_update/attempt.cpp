/*
 * Carries the outcome of an update attempt from one run of the program to the next. record_started
 * marks the record pending before an installer runs, and settle_attempt resolves that mark at the
 * next start; record_failure stores a failure that is already known. held_back then reads the
 * result to decide about a new try. The state they share is on the disk: an update reads the
 * record, changes a copy and writes the whole back, so two updates of one record must not overlap.
 */
#include "self_update/attempt.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "os/entries.hpp"
#include "os/file.hpp"
#include "os/path.hpp"
#include "self_update/version.hpp"

namespace qv::self_update {
namespace {

constexpr std::string_view target = "qv::update";

// Drops the fraction of a second, so a stored failure time is not later than the real one: a
// failure at 10:00:00.9 is kept as 10:00:00, and held_back does not mistake it for a clock set
// back.
std::int64_t to_seconds(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Clock::time_point from_seconds(std::int64_t s) { return Clock::time_point(std::chrono::seconds(s)); }

// Gives the whole file or nothing, so callers never parse a text cut off by a read error. An empty
// file gives an empty string.
std::optional<std::string> read_small_file(const std::filesystem::path& file)
{
    auto in = os::open_file(file);
    if (!in)
        return std::nullopt;
    std::string text;
    std::byte buffer[4096];
    for (;;) {
        auto n = os::read_some(in->get(), buffer);
        if (!n)
            return std::nullopt;
        if (*n == 0)
            return text;
        text.append(reinterpret_cast<const char*>(buffer), *n);
        if (text.size() > 65536) // no record is this long
            return std::nullopt;
    }
}

// Text that does not parse equals nothing, not even itself, so a record with such a version
// neither holds an install back nor passes its failure count on to a new attempt.
bool same_version(const std::string& a, const std::string& b)
{
    auto va = parse_version(a);
    auto vb = parse_version(b);
    return va && vb && compare_precedence(*va, *vb) == 0;
}

std::string exit_code_text(const std::optional<long>& code)
{
    return code ? "exit code " + std::to_string(*code) : std::string("no exit code reported");
}

std::optional<long> read_exit_code(const std::filesystem::path& file)
{
    auto text = read_small_file(file);
    if (!text)
        return std::nullopt;
    // PowerShell ends the line and may lead with a byte-order mark.
    std::size_t start = text->find_first_of("-0123456789");
    if (start == std::string::npos)
        return std::nullopt;
    try {
        // stol stops after the digits, so the line end does no harm. A lone minus sign or a number
        // too large for long throws and counts as no exit code.
        return std::stol(text->substr(start));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

// The count includes the failure being recorded, so callers raise it first: 1 gives an hour, 2
// gives 24 hours.
std::chrono::seconds retry_wait(int failures)
{
    return failures <= 1 ? std::chrono::hours(1) : std::chrono::hours(24);
}

std::optional<Attempt> read_attempt(const std::filesystem::path& file)
{
    auto text = read_small_file(file);
    if (!text)
        return std::nullopt;
    // With exceptions turned off, broken JSON gives a discarded value, which is no object and so
    // fails the next test.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object() || !json.contains("version") || !json["version"].is_string())
        return std::nullopt;
    // value() gives its default for a missing key but throws when the key holds the wrong type,
    // such as text for pending; the whole record is then dropped.
    try {
        Attempt a;
        a.version = json["version"].get<std::string>();
        a.pending = json.value("pending", false);
        a.failures = json.value("failures", 0);
        // write_attempt stores null when there was no code; the type test leaves exit_code empty
        // for it.
        if (json.contains("exitCode") && json["exitCode"].is_number_integer())
            a.exit_code = json["exitCode"].get<long>();
        a.cause = json.value("cause", std::string());
        a.failed_at = from_seconds(json.value("failedAt", std::int64_t{0}));
        a.retry_after = from_seconds(json.value("retryAfter", std::int64_t{0}));
        return a;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

bool write_attempt(const std::filesystem::path& file, const Attempt& a)
{
    nlohmann::json json{{"version", a.version},
                        {"pending", a.pending},
                        {"failures", a.failures},
                        {"exitCode", a.exit_code ? nlohmann::json(*a.exit_code) : nlohmann::json(nullptr)},
                        {"cause", a.cause},
                        {"failedAt", to_seconds(a.failed_at)},
                        {"retryAfter", to_seconds(a.retry_after)}};
    const std::string text = json.dump() + "\n";
    const auto folder = file.parent_path();
    auto fail = [&](const std::error_code& error) {
        log::warn(target, "cannot write " + os::path_to_utf8(file) + ": " + error.message());
        return false;
    };
    if (auto made = os::create_folders(folder); !made)
        return fail(made.error());
    // Both names lie in one folder, so the rename stays within one file system. A .new file left
    // by an interrupted write is truncated by the next one.
    auto temp = file;
    temp += ".new";
    {
        auto out = os::open_file(temp, {.access = os::Access::Write, .creation = os::Creation::CreateOrTruncate});
        if (!out)
            return fail(out.error());
        if (auto written = os::write_all(out->get(), text); !written)
            return fail(written.error());
        // The bytes must reach the disk before the rename, or a power cut could leave the record's
        // name on an incomplete file.
        if (auto synced = os::sync(out->get()); !synced)
            return fail(synced.error());
    }
    if (auto renamed = os::rename_replacing(temp, file); !renamed)
        return fail(renamed.error());
    // The folder's entry may still be lost to a power cut: then the record is older, not torn.
    [[maybe_unused]] auto synced = os::sync_folder(folder);
    return true;
}

void remove_attempt(const std::filesystem::path& file)
{
    std::error_code ignored;
    if (std::filesystem::exists(file, ignored))
        [[maybe_unused]] auto removed = os::remove_file(file);
}

std::filesystem::path exit_code_file(const std::filesystem::path& record)
{
    auto file = record;
    file.replace_filename("self-update-exit-code");
    return file;
}

// Either outcome clears the pending mark, by removing the record or by storing the failure; once
// that is on the disk, another call does not count the same failure again.
void settle_attempt(const std::filesystem::path& record, const std::string& running_version, Clock::time_point now)
{
    auto attempt = read_attempt(record);
    const auto code_file = exit_code_file(record);
    auto exit_code = read_exit_code(code_file);
    // Removed even when no attempt is pending, so that an old code is not credited to a later
    // install.
    remove_attempt(code_file);
    if (!attempt || !attempt->pending)
        return;
    auto tried = parse_version(attempt->version);
    auto running = parse_version(running_version);
    // A version newer than the one tried counts as success too: with 1.4.0 recorded and 1.5.0
    // running, the record goes. If either text does not parse, the attempt counts as failed.
    if (tried && running && compare_precedence(*running, *tried) >= 0) {
        log::info(target, "launcher update: " + running_version + " runs, the update to " + attempt->version
                              + " worked (" + exit_code_text(exit_code) + ")");
        remove_attempt(record);
        return;
    }
    // Also an installer that said it succeeded: the old version still runs, and trying
    // again would only end in the same place.
    attempt->pending = false;
    attempt->failures += 1;
    attempt->exit_code = exit_code;
    // record_started keeps the fields of an earlier failure of the same version, so its text may
    // still be here.
    attempt->cause.clear();
    attempt->failed_at = now;
    attempt->retry_after = now + retry_wait(attempt->failures);
    log::error(target, "launcher update: the install of " + attempt->version + " failed (" + exit_code_text(exit_code)
                           + "); " + running_version + " runs on, and " + attempt->version + " is not tried again for "
                           + std::to_string(retry_wait(attempt->failures).count() / 3600) + " h");
    write_attempt(record, *attempt);
}

std::optional<Attempt> held_back(const std::filesystem::path& record, const std::string& version, Clock::time_point now)
{
    auto attempt = read_attempt(record);
    if (!attempt || attempt->pending || attempt->failures <= 0 || !same_version(attempt->version, version))
        return std::nullopt;
    // After a first failure at 10:00, a try at 10:59 is held back; one at 11:00 is not, nor one at
    // 09:59.
    if (now < attempt->failed_at || now >= attempt->retry_after)
        return std::nullopt;
    return attempt;
}

void record_started(const std::filesystem::path& record, const std::string& version)
{
    Attempt attempt;
    // The failure count carries over for the same version, so its second failure gets the longer
    // wait; another version starts from 0.
    if (auto earlier = read_attempt(record); earlier && same_version(earlier->version, version))
        attempt = *earlier;
    attempt.version = version;
    attempt.pending = true;
    // If this installer reports no code, settle_attempt would otherwise take an earlier one for
    // its own.
    remove_attempt(exit_code_file(record));
    write_attempt(record, attempt);
}

// Returns the record it built even if writing it fails, so the caller still has the count and the
// retry time.
Attempt record_failure(const std::filesystem::path& record, const std::string& version, std::optional<long> exit_code,
                    const std::string& cause, Clock::time_point now)
{
    Attempt attempt;
    if (auto earlier = read_attempt(record); earlier && same_version(earlier->version, version))
        attempt = *earlier;
    attempt.version = version;
    attempt.pending = false;
    attempt.failures += 1;
    attempt.exit_code = exit_code;
    attempt.cause = cause;
    attempt.failed_at = now;
    attempt.retry_after = now + retry_wait(attempt.failures);
    write_attempt(record, attempt);
    return attempt;
}

} // namespace qv::self_update
