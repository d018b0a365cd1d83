// The rows whose bodies this build does not have yet: each reads its arguments exactly as its
// command will, so the interface gets the real argument errors, then answers that the command
// is not built yet. A body that lands replaces its function here with the real one.
#include "commands/table.hpp"
#include "privacy.hpp"

namespace commands::bodies {
namespace {

using table::not_built;

}  // namespace

// ---- Run in the handler ----

Reply extraction_status(Call& c) { return not_built(c); }



}  // namespace commands::bodies
