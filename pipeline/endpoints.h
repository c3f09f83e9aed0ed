// The browsers a run is given in QEL_BROWSER_WS_URL: one debugging
// endpoint's URL, or several separated by single spaces (a browser grid's
// endpoints, one browser each).
#ifndef QEL_PIPELINE_ENDPOINTS_H_
#define QEL_PIPELINE_ENDPOINTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"

namespace pipeline {

// Whether `value` names several browsers: it holds a space. A value without
// one is a single URL and goes to the browser as it is, unparsed here.
bool NamesSeveralBrowsers(std::string_view value);

// The endpoints of a value that names several browsers, in the order given.
// Fails, naming the first fault, on an empty word (two spaces together, or
// one at either end: a missing host, as an empty shell variable leaves
// one), a word that is not a ws:// or wss:// URL, and an endpoint given
// twice (the same scheme, host, port and path, however written).
base::Result<std::vector<std::string>> ParseEndpointList(std::string_view value);

}  // namespace pipeline

#endif  // QEL_PIPELINE_ENDPOINTS_H_
