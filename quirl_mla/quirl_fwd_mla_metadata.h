// Tile schedule: cuts the key blocks of a batch into one contiguous stretch per
// SM part and numbers the splits of every sequence.
#pragma once

#include "quirl_mla/platform/host_platform.h"
#include "quirl_mla/quirl_mla_params.h"

// Queues the one-warp schedule kernel on `stream`: the shared-memory instance
// for a batch below MaxBatchSize, the global-memory one for a larger batch.
// Throws on a negative batch size and on a launch error (host_checks.h).
void get_mla_metadata_func(Mla_metadata_params &params, quirl::platform::Stream stream);
