// Commands whose work is still to come. Each fails plainly, after its words
// were parsed in full; a command's own file replaces its line here.
#include "cli/commands.h"

namespace cli {

#define VOLIMO_PENDING(Form, words) \
    Outcome run_command(const command::Form&) { return base::fail(words " is not available yet"); }


#undef VOLIMO_PENDING

}  // namespace cli
