#include "self_update/manifest.hpp"

namespace qv::self_update {
namespace {

using Json = nlohmann::json;

std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

std::string not_set(std::string_view field)
{
    return "the " + quoted(field) + " field was not set on the updater response";
}

std::string wrong_type(std::string_view field, std::string_view expected)
{
    return "invalid type for " + quoted(field) + ": expected " + std::string(expected);
}

// A null member counts as absent.
const Json* member(const Json& object, std::string_view name)
{
    auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::expected<std::optional<std::string>, std::string> optional_string(const Json& object, std::string_view name)
{
    const Json* value = member(object, name);
    if (!value)
        return std::optional<std::string>();
    if (!value->is_string())
        return std::unexpected(wrong_type(name, "a string"));
    return value->get<std::string>();
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value)
{
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

int days_in_month(int year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace

std::string rfc3339_problem(std::string_view t)
{
    const std::string shape = "expected a date-time such as 2024-05-01T12:30:00Z, got \"" + std::string(t) + "\"";
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-'
        || !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':'
        || !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
        return shape;
    std::size_t at = 19;
    if (at < t.size() && t[at] == '.') {
        std::size_t first = ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9')
            ++at;
        if (at == first)
            return shape;
    }
    std::string_view offset = t.substr(at);
    int offset_hour = 0, offset_minute = 0;
    if (offset != "Z" && offset != "z") {
        if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || !digits(offset, 1, 2, offset_hour)
            || offset[3] != ':' || !digits(offset, 4, 2, offset_minute))
            return shape;
    }
    if (month < 1 || month > 12)
        return "month " + std::to_string(month) + " is out of range";
    if (day < 1 || day > days_in_month(year, month))
        return "day " + std::to_string(day) + " is out of range";
    // A leap second is written as second 60.
    if (hour > 23 || minute > 59 || second > 60)
        return "time " + std::string(t.substr(11, 8)) + " is out of range";
    if (offset_hour > 23 || offset_minute > 59)
        return "offset " + std::string(offset) + " is out of range";
    return {};
}

std::expected<Manifest, std::string> parse_manifest(std::string_view json_text)
{
    Json document = Json::parse(json_text, nullptr, false);
    if (document.is_discarded())
        return std::unexpected(std::string("the updater response is not valid JSON"));
    if (!document.is_object())
        return std::unexpected(std::string("the updater response is not a JSON object"));

    Manifest manifest;
    auto version = optional_string(document, "version");
    if (!version)
        return std::unexpected(version.error());
    if (!*version)
        return std::unexpected(not_set("version"));
    auto parsed = parse_version(**version);
    if (!parsed)
        return std::unexpected("invalid value for `version`: \"" + **version + "\" is not a semantic version");
    manifest.version = std::string(strip_v(**version));
    manifest.parsed_version = std::move(*parsed);

    auto notes = optional_string(document, "notes");
    if (!notes)
        return std::unexpected(notes.error());
    manifest.notes = notes->value_or("");

    if (const Json* date = member(document, "pub_date")) {
        if (!date->is_string())
            return std::unexpected(std::string("invalid value for `pub_date`: expected a string"));
        std::string problem = rfc3339_problem(date->get<std::string>());
        if (!problem.empty())
            return std::unexpected("invalid value for `pub_date`: " + problem);
        manifest.pub_date = date->get<std::string>();
    }

    if (const Json* platforms = member(document, "platforms"); platforms && !platforms->is_object())
        return std::unexpected(wrong_type("platforms", "an object"));
    manifest.document = std::move(document);
    return manifest;
}

std::expected<Download, std::string> select_download(const Manifest& manifest, std::string_view platform_key)
{
    const Json* source = &manifest.document;
    if (const Json* platforms = member(manifest.document, "platforms")) {
        auto entry = platforms->find(platform_key);
        if (entry == platforms->end())
            return std::unexpected("the platform " + quoted(platform_key)
                                   + " was not found on the response `platforms` object");
        if (!entry->is_object())
            return std::unexpected(wrong_type(platform_key, "an object"));
        source = &*entry;
    }
    Download download;
    auto url = optional_string(*source, "url");
    if (!url)
        return std::unexpected(url.error());
    if (!*url)
        return std::unexpected(not_set("url"));
    auto signature = optional_string(*source, "signature");
    if (!signature)
        return std::unexpected(signature.error());
    if (!*signature)
        return std::unexpected(not_set("signature"));
    if (const Json* elevated = member(*source, "with_elevated_task")) {
        if (!elevated->is_boolean())
            return std::unexpected(wrong_type("with_elevated_task", "a boolean"));
        download.with_elevated_task = elevated->get<bool>();
    }
    download.url = std::move(**url);
    download.signature = std::move(**signature);
    return download;
}

std::string request_url(std::string_view endpoint, std::string_view current_version, std::string_view target,
                        std::string_view arch)
{
    const std::pair<std::string_view, std::string_view> placeholders[] = {
        {"{{current_version}}", current_version}, {"{{target}}", target}, {"{{arch}}", arch}};
    std::string url;
    // One left-to-right pass, so a value that contains a placeholder is not filled in again.
    for (std::size_t at = 0; at < endpoint.size();) {
        bool replaced = false;
        for (auto [name, value] : placeholders) {
            if (endpoint.substr(at).starts_with(name)) {
                url += value;
                at += name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            url += endpoint[at++];
    }
    return url;
}

} // namespace qv::self_update
