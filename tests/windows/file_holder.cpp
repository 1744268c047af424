// Holds the file named by its argument open, as an installer reading its package does:
// shared for reading, not for deletion. Writes "held" to its standard output once the
// file is open, then waits to be ended.

#include <windows.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        return 2;
    HANDLE file = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 3;
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "held", 4, &written, nullptr);
    ::Sleep(INFINITE);
    return 0;
}
