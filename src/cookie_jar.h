// The bound on the cookies an HTTP(S) notifier keeps: at most kMaxCookies
// cookies and kMaxCookieBytes of them, the ones set longest ago dropped
// first. libcurl keeps the cookies; its list of them is in no particular
// order, so the order in which they were set is kept beside it, in the
// record.
#pragma once

#include <cstddef>

#include "record.h"

namespace notify {

inline constexpr std::size_t kMaxCookies = 64;
inline constexpr std::size_t kMaxCookieBytes = 64 * 1024;

// After a transfer of the notifier's handle: brings the set-order up to date
// with libcurl's list (a cookie that is new or whose line changed was set by
// this transfer and counts as the newest; cookies one transfer set count in
// the order of libcurl's list; a cookie that left the list is forgotten) and,
// when the jar holds more than the bound, drops the oldest until it fits,
// with one warning. A cookie's size is the length of its line in libcurl's
// list (domain, path, name, value and flags). The jar is edited through the
// notifier's share (attach_share): without one it is left as it is. Throws
// only std::bad_alloc.
void bound_cookie_jar(NotifyPlugin *plugin);

}  // namespace notify
