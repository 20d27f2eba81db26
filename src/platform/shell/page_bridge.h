// The script that defines `window.kelvoroShell` in the page: invoke(command, args) → Promise,
// listen(event, handler) → unlisten, and the page-side operations of the permission set.
#pragma once

namespace shell {
const char* page_bridge_script();
}
