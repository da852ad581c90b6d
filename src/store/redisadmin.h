// A Redis store as the operator's tool reaches it, on a connection of its
// own: the counters hash read as the counter file's image (each field's
// text, at most 16 bytes, in its slot, NUL padded), each edit one script
// call that writes what the edit decided, the months' streams read and
// appended. It is also the store's TReplayTarget, where "spool replay"
// sends the spool. One caller at a time.
#pragma once

#include <memory>

#include "counter/storeadmin.h"
#include "store/spoolreplay.h"
#include "store/storeaddress.h"

namespace tolvexap {

// Connects nothing yet: its first call does. Every failure to reach the
// store, or a refusal, is EStoreAdmin (kUnavailable) naming the store.
// Throws EStoreAddress for an address that is not a Redis one.
std::unique_ptr<TStoreAdmin> MakeRedisStoreAdmin(TStoreAddress address, TStoreAdminOptions options);

}  // namespace tolvexap
