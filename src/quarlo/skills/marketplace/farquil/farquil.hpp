// What the installer's sources share.
#pragma once

#include "quarlo/own_module.hpp"

namespace quarlo::farquil {

nb::object quoted(nb::handle text);  // repr(text)
bool nonempty_text(nb::handle value);

// The body of one GET of `url`, redirects followed; every address on the
// way must be https, or http to this machine, and the body may not exceed
// _MAX_DOWNLOAD_BYTES. `exact_200`: any other final status is a
// SkillRemoteError; otherwise a status outside 2xx is httpx's own error.
nb::object fetch(nb::handle url, bool exact_200);

// _build_skill_dir and _build_skill_dir_at.
void bind_builder(nb::module_& m);

}  // namespace quarlo::farquil
