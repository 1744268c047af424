// Puts a stand-in in place of a function this program imports from a system library, by
// rewriting the program's own import table: the code under test calls the stand-in
// without knowing it. For failures that wine's cooperative Windows never gives.
#pragma once

#include <cstddef>
#include <cstring>

#include <windows.h>

namespace qv::test {

class ImportStandin {
public:
    // Replaces `function` of `library` (as the import table names it, case-blind) with
    // `standin` until this object goes; original() is what was there.
    ImportStandin(const char* library, const char* function, void* standin)
    {
        auto* base = reinterpret_cast<std::byte*>(::GetModuleHandleW(nullptr));
        auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
        auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        const auto& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
            if (::lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), library) != 0 || !d->OriginalFirstThunk)
                continue;
            auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
            for (; names->u1.AddressOfData; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                    continue;
                auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0)
                    continue;
                m_slot = reinterpret_cast<void**>(&slots->u1.Function);
                m_original = swap(standin);
                return;
            }
        }
    }
    ~ImportStandin()
    {
        if (m_slot)
            swap(m_original);
    }
    ImportStandin(const ImportStandin&) = delete;
    ImportStandin& operator=(const ImportStandin&) = delete;

    bool in_place() const { return m_slot != nullptr; }
    void* original() const { return m_original; }

private:
    void* swap(void* with)
    {
        DWORD previous = 0;
        ::VirtualProtect(m_slot, sizeof *m_slot, PAGE_READWRITE, &previous);
        void* was = *m_slot;
        *m_slot = with;
        ::VirtualProtect(m_slot, sizeof *m_slot, previous, &previous);
        return was;
    }

    void** m_slot = nullptr;
    void* m_original = nullptr;
};

} // namespace qv::test
