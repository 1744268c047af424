#include "shell/window.hpp"

#include <algorithm>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/page_bootstrap.hpp"
#include "shell/window_fit.hpp"

namespace qv {
namespace {

constexpr std::string_view own_scheme = "qv";

using gtk::GCharPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;

// How the page's messages reach the host through WebKit's script message handler "qv".
constexpr std::string_view post_statement = "window.webkit.messageHandlers.qv.postMessage(message);";

std::string origin_of(const char* uri)
{
    if (!uri)
        return {};
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed)
        return {};
    std::string origin = g_uri_get_scheme(parsed);
    origin += "://";
    if (const char* host = g_uri_get_host(parsed))
        origin += host;
    if (int port = g_uri_get_port(parsed); port != -1)
        origin += ":" + std::to_string(port);
    g_uri_unref(parsed);
    return origin;
}

class GtkWebWindow final : public Window {
public:
    GtkWebWindow(const WindowConfig& config, WindowCallbacks callbacks)
        : Window(config.label), m_callbacks(std::move(callbacks)), m_extra_origin(config.extra_navigable_origin)
    {
    }

    ~GtkWebWindow() override
    {
        // Disconnect handlers to avoid callbacks invoked during destruction.
        if (m_manager)
            g_signal_handlers_disconnect_by_data(m_manager.get(), this);
        if (m_view)
            g_signal_handlers_disconnect_by_data(m_view, this);
        if (m_window) {
            g_signal_handlers_disconnect_by_data(m_window, this);
            gtk_widget_destroy(m_window);
        }
    }

    std::expected<void, std::string> open(const WindowConfig& config)
    {
        m_context.reset(webkit_web_context_new_ephemeral());
        webkit_web_context_register_uri_scheme(m_context.get(), std::string(own_scheme).c_str(), &serve_scheme,
                                               this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(own_scheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(own_scheme).c_str());

        m_manager.reset(webkit_user_content_manager_new());
        g_signal_connect(m_manager.get(), "script-message-received::qv", G_CALLBACK(&on_script_message), this);
        if (!webkit_user_content_manager_register_script_message_handler(m_manager.get(), "qv"))
            return std::unexpected(std::string("cannot register the page's message channel"));
        std::string bootstrap = page_bootstrap_script(post_statement);
        WebKitUserScript* script = webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_manager.get(), script);
        webkit_user_script_unref(script);

        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                              "user-content-manager", m_manager.get(), nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(m_view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        g_signal_connect(m_view, "decide-policy", G_CALLBACK(&on_decide_policy), this);
        g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), this);
        // The page is black; so are the view and the window until its first frame, which
        // can take seconds on a busy machine: no light theme colour flashes before it.
        const GdkRGBA black{0, 0, 0, 1};
        webkit_web_view_set_background_color(m_view, &black);

        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), config.title.c_str());
        gtk_window_set_decorated(GTK_WINDOW(m_window), config.decorations);
        gtk_window_set_resizable(GTK_WINDOW(m_window), config.resizable);
        // A window that cannot be resized takes its content's size request as its inner size.
        // The frame is not known before the window is shown; on_map refits with it.
        m_logical = {config.width, config.height};
        GdkDisplay* display = gtk_widget_get_display(m_window);
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        if (!primary && gdk_display_get_n_monitors(display) > 0)
            primary = gdk_display_get_monitor(display, 0);
        fit_to(primary, {0, 0});
        g_signal_connect(m_window, "map-event", G_CALLBACK(&on_map), this);
        gtk_window_set_focus_on_map(GTK_WINDOW(m_window), config.focused);
        if (config.icon_rgba.size() == 32 * 32 * 4) {
            GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(config.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                32, 32, 32 * 4, nullptr, nullptr));
            gtk_window_set_icon(GTK_WINDOW(m_window), icon.get());
        }
        GObjectPtr<GtkCssProvider> dark(gtk_css_provider_new());
        gtk_css_provider_load_from_data(dark.get(), "window { background-color: #000000; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(m_window), GTK_STYLE_PROVIDER(dark.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        g_signal_connect(m_window, "destroy", G_CALLBACK(&on_destroy), this);

        m_focused = config.focused;
        webkit_web_view_load_uri(m_view, config.url.c_str());
        if (config.visible)
            show_impl();
        return {};
    }

private:
    void show_impl() override
    {
        if (!m_window || gtk_widget_get_visible(m_window))
            return;
        gtk_widget_show_all(m_window);
        if (m_focused)
            gtk_window_present(GTK_WINDOW(m_window));
    }

    void evaluate_impl(std::string script, std::function<void()> done) override
    {
        if (!m_view) {
            done();
            return;
        }
        auto* pending = new std::function<void()>(std::move(done));
        webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, &on_evaluated, pending);
    }

    static void on_evaluated(GObject* view, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
        GError* raw = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw))
            g_object_unref(value);
        GErrorPtr error(raw);
        try {
            (*done)();
        } catch (...) {
        }
    }

    static void serve_scheme(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* self = static_cast<GtkWebWindow*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::optional<PageFile> file;
        try {
            if (self->m_callbacks.serve && path)
                file = self->m_callbacks.serve(path);
        } catch (...) {
        }
        if (!file) {
            GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : ""));
            webkit_uri_scheme_request_finish_error(request, error.get());
            return;
        }
        auto* bytes = new std::string(std::move(file->bytes));
        GBytes* data_bytes = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                         [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data_bytes));
        g_bytes_unref(data_bytes);
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes->size())));
        webkit_uri_scheme_response_set_content_type(response.get(), file->mime.c_str());
        webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
    {
        auto* self = static_cast<GtkWebWindow*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value))
            return;
        GCharPtr text(jsc_value_to_string(value));
        std::string origin = origin_of(webkit_web_view_get_uri(self->m_view));
        try {
            if (self->m_callbacks.on_message)
                self->m_callbacks.on_message(origin, text.get());
        } catch (...) {
        }
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data)
    {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // The launcher shows its own page only; it never navigates elsewhere.
            std::string origin = origin_of(uri);
            bool allowed = origin == own_origin || g_str_equal(uri, "about:blank")
                || (!self->m_extra_origin.empty() && origin == self->m_extra_origin);
            if (!allowed) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer)
    {
        // Start the page again rather than leave the player with an empty window.
        webkit_web_view_reload(view);
    }

    // The inner size that fits `monitor`'s work area (in the toolkit's logical pixels, so
    // the scale factor is already in it) with `frame` around it.
    void fit_to(GdkMonitor* monitor, PixelSize frame)
    {
        PixelSize work{G_MAXINT / 2, G_MAXINT / 2};
        if (monitor) {
            GdkRectangle area{};
            gdk_monitor_get_workarea(monitor, &area);
            work = {area.width, area.height};
        }
        PixelSize inner = fit_inner_size(m_logical, 96, frame, work);
        gtk_widget_set_size_request(GTK_WIDGET(m_view), inner.width, inner.height);
        gtk_window_set_default_size(GTK_WINDOW(m_window), inner.width, inner.height);
        gtk_window_resize(GTK_WINDOW(m_window), inner.width, inner.height);
    }

    // Once shown, the window knows its monitor and the window manager's frame.
    static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data)
    {
        auto* self = static_cast<GtkWebWindow*>(data);
        GdkWindow* window = gtk_widget_get_window(widget);
        if (!window)
            return FALSE;
        GdkRectangle outer{};
        gdk_window_get_frame_extents(window, &outer);
        PixelSize frame{std::max(0, outer.width - gdk_window_get_width(window)),
                        std::max(0, outer.height - gdk_window_get_height(window))};
        self->fit_to(gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), window), frame);
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data)
    {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->m_window = nullptr;
        self->m_view = nullptr;
        if (self->m_callbacks.on_closed)
            self->m_callbacks.on_closed();
    }

    WindowCallbacks m_callbacks;
    std::string m_extra_origin;
    GObjectPtr<WebKitWebContext> m_context;
    GObjectPtr<WebKitUserContentManager> m_manager;
    WebKitWebView* m_view = nullptr; // owned by m_window
    GtkWidget* m_window = nullptr;
    PixelSize m_logical;
    bool m_focused = true;
};

} // namespace

// GTK and WebKitGTK are the package's dependencies: nothing to check before start-up.
std::expected<void, std::string> Window::check_platform() { return {}; }

std::expected<std::unique_ptr<Window>, std::string> Window::create(const WindowConfig& config,
                                                                   WindowCallbacks callbacks)
{
    auto window = std::make_unique<GtkWebWindow>(config, std::move(callbacks));
    if (auto opened = window->open(config); !opened)
        return std::unexpected(opened.error());
    return window;
}

} // namespace qv
