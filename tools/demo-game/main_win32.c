/* The demo game for Windows: a window that says the game is running, then closes by
 * itself. The same contract as the Linux game:
 *
 * quorvale-demo-game.exe [--seconds N]
 *
 * The launcher passes no arguments, so tests shorten the game's life through the
 * environment instead: QV_DEMO_GAME_SECONDS=N. Each start is noted, as one line
 * "started <seconds since 1970>.<ms> pid <pid> cwd <working folder>", in the file
 * $QV_DEMO_GAME_LOG, else %LOCALAPPDATA%\quorvale-demo-game\runs.log. Built with
 * -municode: every call is the wide one. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static int seconds_left = 4;
static HFONT title_font, text_font;

static void make_parents(wchar_t *path)
{
    for (wchar_t *p = path + 1; *p; ++p) {
        if (*p != L'\\' && *p != L'/')
            continue;
        wchar_t kept = *p;
        *p = L'\0';
        if (!(p - path == 2 && path[1] == L':'))
            CreateDirectoryW(path, NULL);
        *p = kept;
    }
}

static int log_path(wchar_t *path, DWORD size)
{
    DWORD n = GetEnvironmentVariableW(L"QV_DEMO_GAME_LOG", path, size);
    if (n > 0 && n < size)
        return 0;
    wchar_t *local = NULL;
    if (FAILED(SHGetKnownFolderPath(&FOLDERID_LocalAppData, 0, NULL, &local)))
        return -1;
    int written = swprintf(path, size, L"%ls\\quorvale-demo-game\\runs.log", local);
    CoTaskMemFree(local);
    return written > 0 ? 0 : -1;
}

/* One append of a whole line: starts that race each other never interleave. */
static void note_start(void)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG ticks = ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
    ULONGLONG ms = ticks / 10000ULL - 11644473600000ULL; /* 1601 to 1970 */
    /* The working folder shows whether the game was started in its own folder, where a
     * game finds the data it reads by relative paths. UTF-8, as the rest of the line. */
    wchar_t folder[32768];
    DWORD length = GetCurrentDirectoryW(sizeof folder / sizeof folder[0], folder);
    if (length == 0 || length >= sizeof folder / sizeof folder[0])
        folder[0] = L'\0';
    static char line[3 * 32768 + 96];
    int n = snprintf(line, sizeof line, "started %llu.%03llu pid %lu cwd ", ms / 1000ULL, ms % 1000ULL,
                     (unsigned long)GetCurrentProcessId());
    int converted = WideCharToMultiByte(CP_UTF8, 0, folder, -1, line + n, (int)sizeof line - n - 2, NULL, NULL);
    if (converted > 0)
        n += converted - 1;
    line[n++] = '\n';

    wchar_t path[32768];
    if (log_path(path, sizeof path / sizeof path[0]) != 0)
        return;
    make_parents(path);
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, line, (DWORD)n, &written, NULL);
    CloseHandle(file);
}

static int parse_count(const wchar_t *value, int *seconds)
{
    wchar_t *end;
    long n = wcstol(value, &end, 10);
    if (*value == L'\0' || *end != L'\0' || n < 1 || n > 3600)
        return -1;
    *seconds = (int)n;
    return 0;
}

static int parse_seconds(int *seconds)
{
    wchar_t value[32];
    DWORD n = GetEnvironmentVariableW(L"QV_DEMO_GAME_SECONDS", value, 32);
    if (n > 0 && (n >= 32 || parse_count(value, seconds) != 0))
        return -1;
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    int status = 0;
    for (int i = 1; argv && i < argc && status == 0; ++i) {
        if (wcscmp(argv[i], L"--seconds") == 0 && i + 1 < argc)
            status = parse_count(argv[++i], seconds);
        else if (wcsncmp(argv[i], L"--seconds=", 10) == 0)
            status = parse_count(argv[i] + 10, seconds);
        else
            status = -1;
    }
    LocalFree(argv);
    return status;
}

static void paint(HWND window)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    RECT client;
    GetClientRect(window, &client);
    HBRUSH background = CreateSolidBrush(RGB(0x1e, 0x18, 0x12));
    FillRect(dc, &client, background);
    DeleteObject(background);
    SetBkMode(dc, TRANSPARENT);

    RECT line = client;
    line.top = client.bottom / 2 - 80;
    line.bottom = line.top + 50;
    SelectObject(dc, title_font);
    SetTextColor(dc, RGB(0xe8, 0xb0, 0x4a));
    DrawTextW(dc, L"QUORVALE", -1, &line, DT_CENTER | DT_SINGLELINE | DT_VCENTER);

    SelectObject(dc, text_font);
    SetTextColor(dc, RGB(0xf1, 0xe6, 0xd2));
    OffsetRect(&line, 0, 60);
    DrawTextW(dc, L"The game is running", -1, &line, DT_CENTER | DT_SINGLELINE | DT_VCENTER);

    wchar_t countdown[64];
    swprintf(countdown, 64, L"This demo closes by itself in %d s", seconds_left);
    SetTextColor(dc, RGB(0x8f, 0x84, 0x74));
    OffsetRect(&line, 0, 40);
    DrawTextW(dc, countdown, -1, &line, DT_CENTER | DT_SINGLELINE | DT_VCENTER);
    EndPaint(window, &ps);
}

static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_TIMER:
        if (--seconds_left <= 0)
            DestroyWindow(window);
        else
            InvalidateRect(window, NULL, FALSE);
        return 0;
    case WM_PAINT:
        paint(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show)
{
    (void)previous;
    (void)command_line;
    note_start();
    if (parse_seconds(&seconds_left) != 0) {
        MessageBoxW(NULL, L"usage: quorvale-demo-game [--seconds N]   (N, or %QV_DEMO_GAME_SECONDS%, from 1 to 3600)",
                    L"Quorvale", MB_OK | MB_ICONERROR);
        return 2;
    }

    title_font = CreateFontW(34, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Arial");
    text_font = CreateFontW(18, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                            CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Arial");
    WNDCLASSW window_class = {0};
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(NULL, MAKEINTRESOURCEW(32512));
    window_class.lpszClassName = L"QuorvaleDemoGame";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(0, L"QuorvaleDemoGame", L"Quorvale", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
                                  CW_USEDEFAULT, CW_USEDEFAULT, 720, 405, NULL, NULL, instance, NULL);
    if (!window)
        return 1;
    ShowWindow(window, show);
    SetTimer(window, 1, 1000, NULL);
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
