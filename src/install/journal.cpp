/*
 * Stores a staged install's journal as one JSON object in the staging folder and reads it back.
 * Writing goes through a temporary file that is moved over the journal once it is flushed and
 * closed. Reading keeps three results apart: an error where the file cannot be read, an empty
 * optional where it is absent or fails a check, and the journal itself. The reader puts every path
 * it loads through the same splitting rule the planner uses.
 */
#include "install/journal.hpp"

#include <array>
#include <cstddef>
#include <span>

#include <nlohmann/json.hpp>

#include "os/file.hpp"

namespace qv::install {
namespace {

using Json = nlohmann::json;

// install.cpp spells this name out to refuse an archive called so; the two must change together.
const std::string temporary_name = "journal.json.new";

// A journal lists every file of a release; anything far larger is not ours.
constexpr std::size_t max_journal_size = 256 * 1024 * 1024;

// These words are the stored form: state_from must know each of them, or a journal written here
// reads back as none.
std::string_view state_name(JournalState state)
{
    switch (state) {
    case JournalState::Ready: return "ready";
    case JournalState::Swapping: return "swapping";
    case JournalState::Done: return "done";
    }
    return "ready";
}

std::optional<JournalState> state_from(const std::string& name)
{
    if (name == "ready")
        return JournalState::Ready;
    if (name == "swapping")
        return JournalState::Swapping;
    if (name == "done")
        return JournalState::Done;
    return std::nullopt;
}

// A missing key or a value that is no array fails; an empty array passes. After a failure `paths`
// may be partly filled, so the caller drops the journal.
bool read_paths(const Json& json, const char* key, std::vector<std::string>& paths)
{
    auto it = json.find(key);
    if (it == json.end() || !it->is_array())
        return false;
    for (const auto& item : *it) {
        if (!item.is_string() || split_path(item.get_ref<const std::string&>()).empty())
            return false;
        paths.push_back(item.get<std::string>());
    }
    return true;
}

} // namespace

// "a/b" gives a, then b, where no slash is left. "/a", "a//b" and "a/" each meet an empty name and
// give nothing.
std::vector<std::string> split_path(std::string_view relative)
{
    std::vector<std::string> names;
    for (;;) {
        std::size_t slash = relative.find('/');
        std::string_view name = relative.substr(0, slash);
        if (name.empty() || name == "." || name == "..")
            return {};
        names.emplace_back(name);
        if (slash == std::string_view::npos)
            return names;
        relative.remove_prefix(slash + 1);
    }
}

// `depth` must not exceed the number of names: 2 of a, b, c gives "a/b", and 0 gives an empty
// string.
std::string joined(const std::vector<std::string>& names, std::size_t depth)
{
    std::string path;
    for (std::size_t i = 0; i < depth; ++i) {
        if (i > 0)
            path += '/';
        path += names[i];
    }
    return path;
}

std::expected<void, std::error_code> write_journal(os::TreeWriter& staging, const Journal& journal)
{
    Json json{{"state", state_name(journal.state)},
              {"remove", journal.remove},
              {"replace", journal.replace},
              {"folders", journal.folders},
              {"new_folders", journal.new_folders}};
    // With this handler, bytes that are not UTF-8 become U+FFFD; the default one would throw.
    std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::array<std::string, 1> temporary{temporary_name};
    std::array<std::string, 1> final_name{std::string(journal_name)};
    {
        auto file = staging.create_file(temporary, os::NewFile::Shared);
        if (!file)
            return std::unexpected(file.error().system);
        if (auto written = os::write_all(file->get(), text); !written)
            return written;
        // Flushed before the move: otherwise a crash could leave the journal's name on a file
        // whose bytes never reached the disk.
        if (auto synced = os::sync(file->get()); !synced)
            return synced;
        if (auto closed = file->close())
            return std::unexpected(closed);
    }
    if (auto moved = staging.move(temporary, staging, final_name); !moved)
        return moved;
    // Makes the rename itself last. A failure here comes after the move, so the new journal may
    // already stand under its name.
    return staging.sync_folder({});
}

std::expected<std::optional<Journal>, std::error_code> read_journal(const os::TreeWriter& staging)
{
    std::array<std::string, 1> name{std::string(journal_name)};
    auto file = staging.open_for_reading(name);
    if (!file) {
        // Only a missing file counts as no journal; any other failure to open it is passed on as
        // an error.
        if (file.error() == std::errc::no_such_file_or_directory)
            return std::optional<Journal>();
        return std::unexpected(file.error());
    }
    std::string text;
    std::array<std::byte, 64 * 1024> block;
    for (;;) {
        auto n = os::read_some(file->get(), block);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            break;
        text.append(reinterpret_cast<const char*>(block.data()), *n);
        if (text.size() > max_journal_size)
            return std::optional<Journal>();
    }
    // The last argument turns exceptions off: text that is not JSON comes back as a discarded
    // value.
    Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::optional<Journal>();
    auto state = json.find("state");
    if (state == json.end() || !state->is_string())
        return std::optional<Journal>();
    auto known = state_from(state->get<std::string>());
    if (!known)
        return std::optional<Journal>();
    Journal journal;
    journal.state = *known;
    if (!read_paths(json, "remove", journal.remove) || !read_paths(json, "replace", journal.replace) ||
        !read_paths(json, "folders", journal.folders) || !read_paths(json, "new_folders", journal.new_folders))
        return std::optional<Journal>();
    return std::optional<Journal>(std::move(journal));
}

} // namespace qv::install
