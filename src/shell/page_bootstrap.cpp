#include "shell/page_bootstrap.hpp"

namespace qv {

std::string page_bootstrap_script(std::string_view post_statement)
{
    std::string script = R"JS(
(() => {
  if (window.__qv) return;
  const pending = [];
  Object.defineProperty(window, "__qv", { value: {
    post(message) { )JS";
    script += post_statement;
    script += R"JS( },
    sink: null,
    deliver(items) { if (this.sink) this.sink(items); else pending.push(...items); },
    take() { return pending.splice(0); },
  } });
})();
)JS";
    return script;
}

} // namespace qv
