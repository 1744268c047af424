#include "facilities/facilities.hpp"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>

#include "facilities/args.hpp"
#include "facilities/fs_ops.hpp"
#include "facilities/http.hpp"
#include "facilities/http_ahead.hpp"
#include "facilities/path_ops.hpp"
#include "log/log.hpp"
#include "os/file.hpp"
#include "os/folders.hpp"
#include "os/path.hpp"
#include "os/shell_open.hpp"
#include "os/system.hpp"

namespace qv::facilities {
namespace {

using FsResult = std::expected<Json, std::string>;
using FsTask = std::function<FsResult(const std::filesystem::path& root)>;

template <typename T>
FsResult to_json(std::expected<T, std::string> result)
{
    if (!result)
        return std::unexpected(result.error());
    if constexpr (std::is_void_v<T>)
        return Json(nullptr);
    else
        return Json(std::move(*result));
}

// Decodes an fs call into work on the root; the work runs on the runtime, since
// fsync and a recursive removal can take long.
std::expected<FsTask, std::string> fs_task(const std::string& op, const Json& args)
{
    constexpr std::string_view ops[] = {"exists", "readTextFile", "writeTextFile", "createDir", "removeDir", "removeFile"};
    if (std::ranges::find(ops, op) == std::end(ops))
        return std::unexpected(unknown_op("fs", op));
    auto path = text_arg(args, "path");
    if (!path)
        return std::unexpected(path.error());
    std::string p = *path;
    if (op == "exists")
        return [p](const auto& root) { return to_json(file_exists(root, p)); };
    if (op == "readTextFile")
        return [p](const auto& root) { return to_json(read_text_file(root, p)); };
    if (op == "writeTextFile") {
        auto contents = text_arg(args, "contents");
        if (!contents)
            return std::unexpected(contents.error());
        return [p, c = std::move(*contents)](const auto& root) { return to_json(write_text_file(root, p, c)); };
    }
    if (op == "createDir" || op == "removeDir") {
        auto recursive = flag_arg(args, "recursive");
        if (!recursive)
            return std::unexpected(recursive.error());
        Recursion r = *recursive ? Recursion::Yes : Recursion::No;
        if (op == "createDir")
            return [p, r](const auto& root) { return to_json(create_dir(root, p, r)); };
        return [p, r](const auto& root) { return to_json(remove_dir(root, p, r)); };
    }
    return [p](const auto& root) { return to_json(remove_file(root, p)); };
}

void fs_facility(const std::string& op, const Json& args, std::shared_ptr<Responder> responder, App& app)
{
    auto task = fs_task(op, args);
    if (!task) {
        responder->reject(task.error());
        return;
    }
    app.runtime().spawn([task = std::move(*task), responder] {
        auto root = os::local_data_dir();
        if (!root) {
            responder->reject(root.error());
            return;
        }
        answer(*responder, task(os::path_from_utf8(*root)));
    });
}

void path_facility(const std::string& op, const Json& args, std::shared_ptr<Responder> responder, App&)
{
    if (op == "localDataDir") {
        answer(*responder, os::local_data_dir());
    } else if (op == "join") {
        auto it = args.find("paths");
        if (it == args.end() || !it->is_array()) {
            responder->reject("argument paths must be an array of strings");
            return;
        }
        std::vector<std::string> segments;
        for (const auto& segment : *it) {
            if (!segment.is_string()) {
                responder->reject("argument paths must be an array of strings");
                return;
            }
            segments.push_back(segment.get<std::string>());
        }
        responder->resolve(join_paths(segments, os::path_separator()));
    } else if (op == "basename") {
        auto path = text_arg(args, "path");
        if (path)
            responder->resolve(base_name(*path, os::path_separator()));
        else
            responder->reject(path.error());
    } else {
        responder->reject(unknown_op("path", op));
    }
}

void os_facility(const std::string& op, const Json&, std::shared_ptr<Responder> responder, App&)
{
    if (op == "platform")
        responder->resolve(std::string(os::platform_name()));
    else
        responder->reject(unknown_op("os", op));
}

std::expected<HttpRequest, std::string> decode_http(const Json& args)
{
    HttpRequest request;
    auto url = text_arg(args, "url");
    if (!url)
        return std::unexpected(url.error());
    request.url = *url;
    if (auto it = args.find("method"); it != args.end()) {
        if (!it->is_string())
            return std::unexpected(std::string("argument method must be a string"));
        request.method = it->get<std::string>();
    }
    if (auto it = args.find("headers"); it != args.end() && !it->is_null()) {
        if (!it->is_object())
            return std::unexpected(std::string("argument headers must be an object of strings"));
        for (const auto& [name, value] : it->items()) {
            if (!value.is_string())
                return std::unexpected(std::string("argument headers must be an object of strings"));
            request.headers.emplace_back(name, value.get<std::string>());
        }
    }
    if (auto it = args.find("body"); it != args.end() && !it->is_null()) {
        if (!it->is_string())
            return std::unexpected(std::string("argument body must be a string"));
        request.body = it->get<std::string>();
    }
    // Milliseconds for the whole request; absent or null: no limit.
    if (auto it = args.find("timeout"); it != args.end() && !it->is_null()) {
        constexpr double max_timeout_ms = 24.0 * 3600 * 1000;
        double ms = it->is_number() ? it->get<double>() : 0.0;
        if (!(ms >= 1.0 && ms <= max_timeout_ms))
            return std::unexpected(std::string("argument timeout must be a number of milliseconds from 1 to one day"));
        request.timeout = std::chrono::milliseconds(static_cast<long long>(ms));
    }
    return request;
}

Json response_json(const HttpResponse& response)
{
    // Repeated fields are combined with ", ", as the page's Headers would.
    Json headers = Json::object();
    for (const auto& [name, value] : response.headers) {
        auto it = headers.find(name);
        if (it == headers.end())
            headers[name] = value;
        else
            *it = it->get<std::string>() + ", " + value;
    }
    return Json{{"status", response.status}, {"headers", std::move(headers)}, {"body", response.body}};
}

FacilityHandler http_facility(FacilitySettings settings)
{
    return [settings = std::move(settings)](const std::string& op, const Json& args,
                                            std::shared_ptr<Responder> responder, App& app) {
        if (op != "request") {
            responder->reject(unknown_op("http", op));
            return;
        }
        auto request = decode_http(args);
        if (!request) {
            responder->reject(request.error());
            return;
        }
        request->scope_domain = settings.web_domain;
        app.runtime().spawn([request = std::move(*request), responder] {
            auto ahead = process_http_ahead().take(request);
            auto response = ahead ? std::move(*ahead) : http_request(request);
            if (response)
                responder->resolve(response_json(*response));
            else
                responder->reject(response.error());
        });
    };
}

FacilityHandler shell_facility(ShellOpenScope scope)
{
    return [scope = std::move(scope)](const std::string& op, const Json& args, std::shared_ptr<Responder> responder,
                                      App& app) {
        if (op != "open") {
            responder->reject(unknown_op("shell", op));
            return;
        }
        auto path = text_arg(args, "path");
        if (!path) {
            responder->reject(path.error());
            return;
        }
        if (!scope.allows(*path)) {
            responder->reject("path not allowed on the shell-open scope: " + *path);
            return;
        }
        // The default handler may take a while to answer; the page waits for the hand-over.
        app.runtime().spawn([path = std::move(*path), responder] {
            if (auto opened = os::shell_open(path); !opened)
                responder->reject("cannot open " + path + ": " + opened.error());
            else
                responder->resolve(nullptr);
        });
    };
}

void process_facility(const std::string& op, const Json& args, std::shared_ptr<Responder> responder, App& app)
{
    if (op != "exit") {
        responder->reject(unknown_op("process", op));
        return;
    }
    auto it = args.find("code");
    bool in_range = it != args.end()
        && (it->is_number_unsigned() ? it->get<unsigned long long>() <= INT_MAX
                                     : it->is_number_integer() && it->get<long long>() >= INT_MIN
                                           && it->get<long long>() <= INT_MAX);
    if (!in_range) {
        responder->reject("argument code must be an integer");
        return;
    }
    responder->resolve(nullptr);
    app.exit(static_cast<int>(it->get<long long>()));
}

void console_facility(const std::string& op, const Json& args, std::shared_ptr<Responder> responder, App&)
{
    if (op != "line") {
        responder->reject(unknown_op("console", op));
        return;
    }
    // On the main thread, so lines keep the page's order.
    auto text = text_arg(args, "text");
    if (!text) {
        responder->reject(text.error());
        return;
    }
    // The page's text is escaped as a log record's is: a line break in it must not
    // forge a line of the launcher's own.
    if (auto written = log::print_line(*text); !written)
        responder->reject(written.error().message());
    else
        responder->resolve(nullptr);
}

} // namespace

std::map<std::string, FacilityHandler> facility_handlers(ShellOpenScope shell_scope, FacilitySettings settings)
{
    return {
        {"fs", fs_facility},
        {"path", path_facility},
        {"os", os_facility},
        {"http", http_facility(std::move(settings))},
        {"shell", shell_facility(std::move(shell_scope))},
        {"process", process_facility},
        {"console", console_facility},
    };
}

} // namespace qv::facilities

namespace qv {

void register_facilities(AppBuilder& builder, FacilitySettings settings)
{
    // The launcher configures no validation pattern for opening paths.
    for (auto& [name, handler] : facilities::facility_handlers(ShellOpenScope{}, std::move(settings)))
        builder.facility(name, std::move(handler));
}

} // namespace qv
