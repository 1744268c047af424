#include "app/host_commands.hpp"

#include "commands/delta.hpp"
#include "commands/digest.hpp"
#include "commands/download.hpp"
#include "commands/extract.hpp"
#include "commands/greet.hpp"
#include "commands/install_update.hpp"

namespace qv {

CommandTable host_commands()
{
    CommandTable table;
    table.add({"greet", RunMode::Task, {"path"},
               [](const DecodedArgs& a, EventSink& events) { return greet({a[0]}, events); }});
    table.add({"download_file", RunMode::Task, {"url", "path"},
               [](const DecodedArgs& a, EventSink& events) { return download_file({a[0], a[1]}, events); }});
    // A delta download against the kept archive of the installed release ("" for none), or
    // against the installed files themselves where the new archive carries a chunk index.
    table.add({"download_update", RunMode::Task, {"url", "path", "base"},
               [](const DecodedArgs& a, EventSink& events) {
                   return download_update({a[0], a[1], a[2], a[3]}, events);
               },
               {"installed"}});
    // The whole archive, its unpacked size measured against the kept one ("" for none).
    table.add({"download_whole", RunMode::Task, {"url", "path", "base"},
               [](const DecodedArgs& a, EventSink& events) { return download_whole({a[0], a[1], a[2], ""}, events); }});
    table.add({"extract_file", RunMode::Task, {"path", "desc"},
               [](const DecodedArgs& a, EventSink& events) { return extract_file({a[0], a[1]}, events); }});
    // The configured shell-open scope has no validation pattern: every path passes.
    table.add({"extract_file2", RunMode::Task, {"path"},
               [](const DecodedArgs& a, EventSink&) { return extract_file2({a[0]}, ShellOpenScope{}); }});
    // A task, like the others: a large file takes seconds, and the window must not freeze.
    table.add({"hash_sha1", RunMode::Task, {"path"},
               [](const DecodedArgs& a, EventSink& events) { return hash_sha1({a[0]}, events); }});
    add_install_commands(table, {});
    return table;
}

void add_install_commands(CommandTable& table, InstallStepHook on_step)
{
    table.add({"install_update", RunMode::Task, {"path", "base", "desc", "staging", "manifest"},
               [on_step](const DecodedArgs& a, EventSink& events) {
                   return install_update({a[0], a[1], a[2], a[3], a[4], on_step}, events);
               }});
    table.add({"recover_update", RunMode::Task, {"desc", "staging"},
               [on_step](const DecodedArgs& a, EventSink&) { return recover_update({a[0], a[1], on_step}); }});
}

} // namespace qv
