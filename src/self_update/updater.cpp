/*
 * Finds, downloads, checks and starts an update of the running program, and reports progress as
 * events. check() takes a manifest, fetched ahead or on the spot, and stores a newer version as an
 * offer; install() takes that offer away, downloads it, verifies its signature, unpacks it and
 * runs the installer. One mutex guards the offer and the answer fetched ahead, and it is never
 * held during a network request. When attempt records are kept, settle_earlier_attempt() has to
 * run before the first check, which reads the same record.
 */
#include "self_update/updater.hpp"

#include <utility>

#include "log/log.hpp"
#include "os/entries.hpp"
#include "self_update/attempt.hpp"
#include "self_update/events.hpp"
#include "self_update/http_get.hpp"
#include "self_update/installer.hpp"
#include "self_update/minisign.hpp"
#include "self_update/unpack.hpp"

namespace qv::self_update {
namespace {

constexpr std::string_view target = "qv::update";
const std::string no_manifest = "Could not fetch a valid release JSON from the remote";
const std::string no_updates = "No updates available";
// An answer fetched ahead that waited longer than this is asked again.
constexpr auto ahead_lifetime = std::chrono::minutes(1);

// The manifest is not signed; where the deployment asks for it, the version it offers
// is only believed when the signed trusted comment names it too, as one whole word
// ("1.0.1-rc.1" or "1.0.10" do not name "1.0.1"): an old signed build cannot be passed
// off as a newer one.
bool comment_names_version(std::string_view comment, std::string_view version)
{
    // Each pass skips leading blanks and compares one word. With version "1.0.1", the comment
    // "file:app 1.0.10" fails on both words because whole words are compared, not prefixes. An
    // empty or all-blank comment names nothing.
    while (!comment.empty()) {
        auto start = comment.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        comment.remove_prefix(start);
        auto end = comment.find_first_of(" \t");
        if (strip_v(comment.substr(0, end)) == version)
            return true;
        if (end == std::string_view::npos)
            break;
        // The blank that ended the word stays at the front; the next pass skips it.
        comment.remove_prefix(end);
    }
    return false;
}

} // namespace

// The event sink is held by reference, so it must outlive this object and any task still running
// check() or install().
Updater::Updater(UpdaterSettings settings, EventSink& events, std::function<void()> end_process)
    : m_settings(std::move(settings)), m_events(events), m_end_process(std::move(end_process))
{
}

// Both keys are present in each payload: "error" is null when no text is given. An error text is
// also logged here, so callers need not log it themselves.
void Updater::emit_status(std::string_view status, const std::string* error)
{
    if (error)
        log::warn(target, "launcher update: " + *error);
    m_events.emit(events::status, Json{{"status", status}, {"error", error ? Json(*error) : Json(nullptr)}});
}

// Reads only the settings and touches no guarded member, so callers run it without the lock. The
// first part of the result is for the page, the second, when not empty, for the log.
Updater::Fetched Updater::fetch_manifest(std::chrono::steady_clock::time_point deadline) const
{
    GetRequest request;
    request.deadline = deadline;
    request.url = request_url(m_settings.endpoint, m_settings.current_version, m_settings.target, m_settings.arch);
    request.headers = {"Accept: application/json"};
    log::info(target, "launcher update: asking " + request.url);
    std::string body;
    auto head = http_get(
        request, [](const ResponseHead& answer) { return answer.status >= 200 && answer.status <= 299; },
        [&](std::string_view bytes) {
            // Tested before appending, so the body never grows past the limit; exactly 1048576
            // bytes still pass.
            if (body.size() + bytes.size() > max_manifest_size)
                return false;
            body += bytes;
            return true;
        });
    // This must come before the general failure test below, which would also match a passed
    // deadline and show the page the text for an invalid manifest.
    if (!head && head.error().deadline_passed) {
        return {std::unexpected(no_updates),
                "update manifest from " + request.url + ": no answer within "
                    + std::to_string(m_settings.check_deadline.count())
                    + " ms; going on as if no update existed (" + head.error().cause + ")"};
    }
    if (!head)
        return {std::unexpected(no_manifest), "update manifest from " + request.url + ": " + head.error().cause};
    // 204 lies within the accepted 200 to 299 range but carries no body, so it has to be caught
    // before parsing.
    if (head->status == 204)
        return {std::unexpected(no_updates), {}};
    return {parse_manifest(body), {}};
}

void Updater::fetch_ahead()
{
    {
        std::lock_guard lock(m_mutex);
        // Any state but NotStarted means that a fetch was already made or that a check has begun,
        // so a second call returns without a request.
        if (m_ahead_state != Ahead::NotStarted)
            return;
        m_ahead_state = Ahead::Running;
    }
    // The request runs unlocked: install() needs the same mutex for the offer and would otherwise
    // wait for the network.
    auto fetched = fetch_manifest(std::chrono::steady_clock::now() + m_settings.check_deadline);
    {
        std::lock_guard lock(m_mutex);
        m_ahead = std::move(fetched);
        // The age counts from the arrival of the answer, not from the request.
        m_ahead_time = std::chrono::steady_clock::now();
        m_ahead_state = Ahead::Ready;
    }
    m_ahead_changed.notify_all();
}

// The answer fetched ahead serves one check only; every later check asks again.
Updater::Fetched Updater::take_manifest()
{
    std::unique_lock lock(m_mutex);
    // Waits only while a fetch is under way. If none was started the predicate holds at once, and
    // the check makes its own request below.
    m_ahead_changed.wait(lock, [this] { return m_ahead_state != Ahead::Running; });
    std::optional<Fetched> ahead = std::exchange(m_ahead, std::nullopt);
    bool fresh = m_ahead_state == Ahead::Ready && std::chrono::steady_clock::now() - m_ahead_time < ahead_lifetime;
    // Set even when nothing was fetched ahead, so that a fetch_ahead() arriving late does nothing.
    m_ahead_state = Ahead::Over;
    lock.unlock();
    if (ahead && fresh)
        return std::move(*ahead);
    return fetch_manifest(std::chrono::steady_clock::now() + m_settings.check_deadline);
}

void Updater::check()
{
    auto [manifest, log_cause] = take_manifest();
    if (!log_cause.empty())
        log::warn(target, log_cause);
    if (!manifest)
        return emit_status(status::error, &manifest.error());
    // The lookup key joins target and architecture with a hyphen: "windows" and "x86_64" give
    // "windows-x86_64". It runs before the version comparison, so a failed selection is an error
    // even when the offered version is not newer.
    auto download = select_download(*manifest, m_settings.target + "-" + m_settings.arch);
    if (!download)
        return emit_status(status::error, &download.error());
    auto current = parse_version(m_settings.current_version);
    if (!current) {
        std::string error = "the running version " + m_settings.current_version + " is not a semantic version";
        return emit_status(status::error, &error);
    }

    // Equal and older versions both count as up to date, so a downgrade is never offered. An offer
    // left by an earlier check is dropped as well.
    if (compare_precedence(manifest->parsed_version, *current) <= 0) {
        log::info(target, "launcher update: " + manifest->version + " offered, " + m_settings.current_version
                              + " runs: up to date");
        std::lock_guard lock(m_mutex);
        m_offer.reset();
    } else {
        log::info(target, "launcher update: " + manifest->version + " offered, " + m_settings.current_version
                              + " runs: newer");
        if (!m_settings.attempt_record.empty()) {
            // A version whose last install failed is held back until its retry time. The message
            // prefers the installer's exit code, then the recorded cause; the remaining time is
            // rounded up, so 90 seconds read as 2 min.
            if (auto failed = held_back(m_settings.attempt_record, manifest->version, Clock::now())) {
                std::string error = "the install of " + failed->version + " failed at its last try ("
                    + (failed->exit_code ? "installer exit code " + std::to_string(*failed->exit_code)
                                         : failed->cause.empty() ? std::string("no exit code reported") : failed->cause)
                    + "); it is tried again in "
                    + std::to_string(std::chrono::ceil<std::chrono::minutes>(failed->retry_after - Clock::now()).count())
                    + " min, or when a newer version is offered";
                {
                    std::lock_guard lock(m_mutex);
                    m_offer.reset();
                }
                log::warn(target, "launcher update: " + error);
                // Sent directly rather than through emit_status, because this payload also carries
                // "failedVersion".
                m_events.emit(events::status, Json{{"status", status::error},
                                                   {"error", error},
                                                   {"failedVersion", manifest->version}});
                return;
            }
        }
        // Remembered before the page hears of it, so its install request finds the offer.
        {
            std::lock_guard lock(m_mutex);
            m_offer = Offer{manifest->version, std::move(*download)};
        }
        m_events.emit(events::available,
                      Json{{"version", manifest->version},
                           {"date", manifest->pub_date ? Json(*manifest->pub_date) : Json(nullptr)},
                           {"body", manifest->notes}});
        return;
    }
    emit_status(status::up_to_date);
}

void Updater::install()
{
    std::optional<Offer> offer;
    {
        std::lock_guard lock(m_mutex);
        // Taking the offer out under the lock lets only one of two simultaneous requests install
        // it. After a failure a new check must offer the version again.
        offer = std::exchange(m_offer, std::nullopt);
    }
    if (!offer) {
        log::warn(target, "an install request without an offered update was ignored");
        return;
    }
    emit_status(status::pending);
    auto started = download_verify_install(*offer);
    if (!started)
        return emit_status(status::error, &started.error());
    // True means an installer was started and this process has to end; false means there was
    // nothing to install, so the page is told it is done.
    if (*started)
        m_end_process();
    else
        emit_status(status::done);
}

std::expected<bool, std::string> Updater::download_verify_install(const Offer& offer)
{
    GetRequest request;
    request.url = offer.download.url;
    request.headers = {"Accept: application/octet-stream"};
    request.user_agent = std::string(download_user_agent);

    std::vector<std::uint8_t> body;
    Json content_length;
    // Carries the reason out of the callbacks. It is tested before the transfer result, so the
    // page gets this text and not a general transfer failure.
    std::optional<std::string> refused;
    const std::string too_large = "the update is larger than " + std::to_string(max_update_size) + " bytes";
    auto head = http_get(
        request,
        [&](const ResponseHead& answer) {
            if (answer.status < 200 || answer.status > 299)
                refused = "Download request failed with status: " + std::to_string(answer.status);
            else if (answer.content_length && *answer.content_length > max_update_size)
                refused = too_large;
            content_length = answer.content_length ? Json(*answer.content_length) : Json(nullptr);
            return !refused;
        },
        [&](std::string_view piece) {
            // The announced length may be absent or wrong, so the bytes received are counted too.
            // A body of exactly 536870912 bytes still passes.
            if (body.size() + piece.size() > max_update_size) {
                refused = too_large;
                return false;
            }
            body.insert(body.end(), piece.begin(), piece.end());
            // "chunkLength" is the size of this piece, not a running total; "contentLength" is
            // null when the server announced none.
            m_events.emit(events::download_progress, Json{{"chunkLength", piece.size()}, {"contentLength", content_length}});
            return true;
        });
    if (refused)
        return std::unexpected(*refused);
    if (!head)
        return std::unexpected("the update download failed: " + head.error().cause);
    // Says only that the bytes arrived; a failed check below still ends in an error status.
    emit_status(status::downloaded);

    // Nothing is unpacked or started before the signature holds.
    auto key = minisign::decode_public_key(m_settings.public_key);
    if (!key)
        return std::unexpected(key.error());
    auto signature = minisign::decode_signature(offer.download.signature);
    if (!signature)
        return std::unexpected(signature.error());
    if (auto verified = minisign::verify(*key, *signature, body); !verified)
        return std::unexpected(verified.error());
    // Must follow verify(), which also checks the trusted comment against its global signature;
    // before that the text proves nothing.
    if (m_settings.version_in_comment == VersionInComment::Required
        && !comment_names_version(signature->trusted_comment, offer.version))
        return std::unexpected("the signature's trusted comment does not name version " + offer.version);

    std::filesystem::path root = m_settings.temp_root;
    if (root.empty()) {
        auto temporary = os::temporary_folder();
        if (!temporary)
            return std::unexpected("no temporary folder: " + temporary.error().message());
        root = *temporary;
    }
    // From here on each early return removes the folder through its destructor, unless keep() was
    // called.
    auto folder = TempFolder::create(root);
    if (!folder)
        return std::unexpected(folder.error());
    auto files = unpack_zip(body, folder->path());
    if (!files)
        return std::unexpected(files.error());

    std::filesystem::path program = m_settings.program;
    if (program.empty()) {
        auto running = running_program();
        if (!running)
            return std::unexpected(running.error());
        program = *running;
    }
    const auto& record = m_settings.attempt_record;
    // Written before the installer starts: once it has, this process may be gone.
    if (!record.empty() && installer_finishes_after_exit())
        record_started(record, offer.version);
    auto outcome = run_installer({*files, program, folder->path(), offer.download.with_elevated_task,
                                  record.empty() ? std::filesystem::path() : exit_code_file(record)});
    if (!outcome) {
        if (!record.empty()) {
            auto failed = record_failure(record, offer.version, std::nullopt, outcome.error(), Clock::now());
            log::error(target, "launcher update: the install of " + offer.version + " failed; it is not tried again for "
                                   + std::to_string(retry_wait(failed.failures).count() / 3600)
                                   + " h unless a newer version is offered");
        }
        return std::unexpected(outcome.error());
    }
    // Takes back the record written before the installer ran, under the same condition; otherwise
    // the next start would find an attempt that never happened.
    if (*outcome == InstallerOutcome::NothingToInstall && !record.empty() && installer_finishes_after_exit())
        remove_attempt(record); // nothing was started
    // The installer still reads its files from this folder, so the destructor must not delete it.
    if (*outcome == InstallerOutcome::StartedFromFolder)
        folder->keep();
    return *outcome != InstallerOutcome::NothingToInstall;
}

void Updater::settle_earlier_attempt()
{
    if (!m_settings.attempt_record.empty())
        settle_attempt(m_settings.attempt_record, m_settings.current_version, Clock::now());
}

} // namespace qv::self_update
