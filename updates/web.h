// Downloads over https, done by curl or, where curl is missing, wget: the
// program never speaks HTTP itself. Each runs with a fixed list of
// arguments and the address after "--", never through a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "updates/web_response.h"

namespace updates {

// The arguments after the program's name.
std::vector<std::string> downloader_arguments(Downloader downloader, std::string_view address,
                                              std::string_view user_agent);

// Fetches `address` into `sink`. Fails with the server's status, a redirect
// away from https, a body cut short, the sink's own failure, or the
// downloader's, in those words.
base::Result<void> fetch(std::string_view address, std::string_view user_agent, const FetchSink& sink);

}  // namespace updates
