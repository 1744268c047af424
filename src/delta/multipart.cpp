/*
 * Takes a multipart/byteranges body apart as it arrives, in pieces of whatever size.
 * byteranges_boundary() gets the boundary from a Content-Type, and a MultipartReader made with a
 * boundary runs a state machine: feed() passes the bytes of a part straight to the data callback
 * and gathers heads and delimiters into lines, from which on_line() decides the next state. The
 * caller's bounds on parts and bytes are checked at each part's head, before its data is let
 * through. The first failure is final.
 */
#include "delta/multipart.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace qv::delta {
namespace {

// Heads and lines between parts are short and few; a body that says otherwise is not one.
constexpr std::size_t max_line = 8 * 1024;
constexpr std::size_t max_preamble = 4 * 1024;
constexpr std::size_t max_epilogue = 4 * 1024;
// A part's head holds its Content-Range and Content-Type, perhaps a few more.
constexpr std::size_t max_head_lines = 16;

// The line without its CR and the blanks a sender may pad a delimiter with.
std::string_view trimmed_end(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    return line;
}

} // namespace

// The first boundary parameter decides, whatever the case of its name and with its quotes removed;
// an empty or overlong value ends the search with nothing.
std::optional<std::string> byteranges_boundary(std::string_view content_type)
{
    auto semicolon = content_type.find(';');
    if (!text::ascii_iequals(text::trim(content_type.substr(0, semicolon)), "multipart/byteranges"))
        return std::nullopt;
    while (semicolon != std::string_view::npos) {
        std::string_view rest = content_type.substr(semicolon + 1);
        auto next = rest.find(';');
        std::string_view parameter = text::trim(rest.substr(0, next));
        // `next` counts from after the last semicolon, so it is shifted back to an index in
        // `content_type`: in "multipart/byteranges; a=b; boundary=X" the first semicolon is at 20,
        // `next` is 4 and the second is at 20 + 1 + 4 = 25.
        semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
        auto equals = parameter.find('=');
        if (equals == std::string_view::npos || !text::ascii_iequals(text::trim(parameter.substr(0, equals)), "boundary"))
            continue;
        std::string_view value = text::trim(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // RFC 2046: 1 to 70 characters.
        if (value.empty() || value.size() > 70)
            return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

MultipartReader::MultipartReader(std::string boundary, Bounds bounds, PartFn part, DataFn data)
    : m_delimiter("--" + boundary), m_bounds(bounds), m_part(std::move(part)), m_data(std::move(data))
{
}

// Returns false so that callers can leave with its result; the Failed state then makes later calls
// of feed() return false too.
bool MultipartReader::fail(std::string why)
{
    m_state = State::Failed;
    m_error = std::move(why);
    return false;
}

bool MultipartReader::feed(std::string_view bytes)
{
    while (!bytes.empty()) {
        switch (m_state) {
        case State::Failed: return false;
        case State::Epilogue:
            // What follows the closing delimiter means nothing, but it must end.
            m_epilogue += bytes.size();
            return m_epilogue <= max_epilogue || fail("more than " + std::to_string(max_epilogue)
                                                      + " bytes after the closing delimiter");
        case State::Data: {
            // The minimum is taken in 64 bits because a part can be longer than size_t holds on a
            // 32-bit build; the result is at most bytes.size().
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, bytes.size()));
            if (!m_data(m_at, bytes.substr(0, n)))
                return fail("the part's bytes were refused");
            m_at += n;
            m_left -= n;
            bytes.remove_prefix(n);
            if (m_left == 0)
                m_state = State::AfterData;
            break;
        }
        default: {
            auto end = bytes.find('\n');
            std::size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
            // Checked before appending, so a line that does not end holds at most max_line bytes
            // in memory. An unfinished one stays in m_line until a later feed() brings its line
            // feed.
            if (m_line.size() + take > max_line)
                return fail("a line of the multipart body is too long");
            m_line.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (end == std::string_view::npos)
                break;
            std::string line = std::move(m_line);
            m_line.clear();
            if (!on_line(std::string_view(line).substr(0, line.size() - 1)))
                return false;
            break;
        }
        }
    }
    return m_state != State::Failed;
}

bool MultipartReader::on_line(std::string_view line)
{
    switch (m_state) {
    case State::Preamble:
        if (trimmed_end(line) == m_delimiter) {
            m_state = State::Headers;
            m_range.reset();
            m_head_lines = 0;
            return true;
        }
        m_preamble += line.size() + 1;
        return m_preamble <= max_preamble || fail("no delimiter where the multipart body starts");
    case State::Headers: {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty()) {
            if (!m_range)
                return fail("a part without a Content-Range");
            // Content-Range counts its last byte in, so 100-199 is 100 bytes.
            std::uint64_t length = m_range->last - m_range->first + 1;
            if (++m_parts > m_bounds.parts)
                return fail("more parts than the " + std::to_string(m_bounds.parts) + " ranges asked for");
            // Each part passes this test before it is counted, so m_data_bytes stays within the
            // bound and the subtraction cannot wrap: with 300 bytes asked for and 200 taken, a
            // part of 101 is refused.
            if (length > m_bounds.bytes - m_data_bytes)
                return fail("more bytes than the " + std::to_string(m_bounds.bytes) + " asked for");
            if (!m_part(*m_range))
                return fail("a part's range was refused");
            m_data_bytes += length;
            m_at = m_range->first;
            m_left = length;
            m_state = State::Data;
            return true;
        }
        if (++m_head_lines > max_head_lines)
            return fail("a part's head of more than " + std::to_string(max_head_lines) + " lines");
        std::string_view value;
        // Other fields are skipped, and of several Content-Range fields the last one counts.
        if (transfer::header_field(line, "content-range", value)) {
            m_range = transfer::parse_content_range(value);
            if (!m_range)
                return fail("a part's Content-Range is not a byte range");
        }
        return true;
    }
    // When a Content-Range says 100 bytes and 103 are sent, the last three land on this line and
    // fail it.
    case State::AfterData:
        // The line break that belongs to the next delimiter.
        if (!trimmed_end(line).empty())
            return fail("a part holds more bytes than its Content-Range");
        m_state = State::Delimiter;
        return true;
    case State::Delimiter: {
        auto text = trimmed_end(line);
        if (text == m_delimiter) {
            m_state = State::Headers;
            m_range.reset();
            m_head_lines = 0;
            return true;
        }
        // With the boundary AB, "--AB" opens another part and "--AB--" closes the body; the exact
        // length rules out a longer boundary that only starts alike.
        if (text.size() == m_delimiter.size() + 2 && text.starts_with(m_delimiter) && text.ends_with("--")) {
            m_state = State::Epilogue;
            return true;
        }
        return fail("no delimiter after a part");
    }
    // feed() handles Data, Epilogue and Failed itself and passes no lines on in them.
    default: return true;
    }
}

} // namespace qv::delta
