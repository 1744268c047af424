#pragma once

#include <string>

namespace qv::win32 {

// Microsoft's download page for the Evergreen WebView2 Runtime.
inline constexpr char runtime_download_page[] = "https://developer.microsoft.com/microsoft-edge/webview2/";

// The error text of a start without the runtime: the log, standard error and the tests.
std::string missing_runtime_text();
// The question the player answers in its place: open the download page or not.
std::string missing_runtime_question();
std::string missing_loader_text();

// Asks whether to open the download page and, on Yes, opens it in the default browser.
// Test builds let QV_TEST_RUNTIME_ANSWER ("yes" or "no") answer instead of the player;
// the box's text then goes to the file QV_TEST_ASKED_FILE names and the page that would
// open to QV_TEST_OPENED_FILE, and nothing opens.
void offer_runtime_download();

} // namespace qv::win32
