// Tile shapes, thread roles and the shared-memory plan of the attention kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <cute/layout.hpp>
#include <cute/swizzle.hpp>
#include <cute/swizzle_layout.hpp>
#include <cutlass/numeric_types.h>

#include "quirl_mla/platform/device_platform.h"

namespace quirl {

// The block-scaled float8 key cache: a 576-channel row is 656 bytes,
//   bytes [0, 512)    value channels 0..511 as float8 e4m3
//   bytes [512, 528)  four float32 scales: scale g for channels [128 g, 128 g + 128)
//   bytes [528, 656)  rope channels 512..575 as bfloat16, unscaled
// and a value channel is its e4m3 value times its group's scale.
struct BlockScaledE4m3 {
    static constexpr int kValueBytes = 512;
    static constexpr int kGroupChannels = 128;
    static constexpr int kGroups = kValueBytes / kGroupChannels;
    static constexpr int kScaleOffset = kValueBytes;
    static constexpr int kRopeOffset = kScaleOffset + kGroups * 4;
    static constexpr int kRopeChannels = 64;
    static constexpr int kRowBytes = kRopeOffset + kRopeChannels * 2;
    static_assert(kRowBytes == 656 && kRowBytes % 16 == 0, "656-byte rows, whole 16-byte pieces");
};

// How the key cache holds a row, and so how a tile reaches the MMAs.
enum class KeyCacheFormat {
    kElement,          // Element itself: copied as the MMA reads it
    kFp8PerTensor,     // float8 e4m3 and one scale, applied to the scores and the output
    kFp8BlockScaled,   // BlockScaledE4m3: each group's scale applied when the tile is converted
};

// Where an entry's keys come from (the traits' KeySource_): consecutive tokens
// of the pages its block-table row names, or the cache slots of its row of
// indices (sparse decoding, SlotKeyRows).
struct BlockTableKeys {};
struct SparseSlotKeys {};

template <class Element, class ElementCache>
constexpr KeyCacheFormat key_cache_format() {
    if constexpr (std::is_same_v<ElementCache, Element>) return KeyCacheFormat::kElement;
    else if constexpr (std::is_same_v<ElementCache, BlockScaledE4m3>) return KeyCacheFormat::kFp8BlockScaled;
    else return KeyCacheFormat::kFp8PerTensor;
}

}  // namespace quirl

// ElementCache_ is the key cache's element type: Element itself (the tile is
// copied into shared memory as the MMA reads it), float8 e4m3 (copied as
// bytes and read into the products' register operands), or
// quirl::BlockScaledE4m3 (the same, with the group scales applied as the
// fragments are formed; the rope channels are bfloat16 already).
// kPagePerTile_: a cache page holds exactly one key tile (page_block_size ==
// kBlockN), so a tile's rows are found with one block-table entry; otherwise
// the page is any supported size (the record's page_block_size_log2) and each
// copied row's page is looked up (KeyTilePages).
// KeySource_: quirl::BlockTableKeys, or quirl::SparseSlotKeys where each
// entry's keys are the cache slots its row of the record's `indices` names
// (SlotKeyRows), not a block table's consecutive tokens.
template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename Element_, int kHeadDimV_,
          typename ElementCache_ = Element_, bool kPagePerTile_ = true, typename KeySource_ = quirl::BlockTableKeys>
struct Quirl_fwd_kernel_traits_mla {
    using Element = Element_;
    using ElementCache = ElementCache_;
    using ElementAccum = float;
    using index_t = int64_t;
    static constexpr quirl::KeyCacheFormat kCacheFormat = quirl::key_cache_format<Element, ElementCache>();
    static constexpr bool kCacheConverted = kCacheFormat != quirl::KeyCacheFormat::kElement;
    static constexpr bool kCacheBlockScaled = kCacheFormat == quirl::KeyCacheFormat::kFp8BlockScaled;
    // The per-tensor scale multiplies the scores and the output, not the converted values.
    static constexpr bool kCacheScaledPerTensor = kCacheFormat == quirl::KeyCacheFormat::kFp8PerTensor;
    static constexpr bool kPagePerTile = kPagePerTile_;
    static constexpr bool kSparse = std::is_same_v<KeySource_, quirl::SparseSlotKeys>;

    static constexpr int kHeadDim = kHeadDim_;    // channels of a query or key row
    static constexpr int kHeadDimV = kHeadDimV_;  // value channels: the leading channels of a key row
    static constexpr int kBlockM = kBlockM_;      // query rows per tile
    static constexpr int kBlockN = kBlockN_;      // keys per tile, and schedule block
    static constexpr int kNWarps = kNWarps_;
    static constexpr int kNThreads = kNWarps * 32;
    static constexpr int kNThreadsGroup = 128;    // one warp group
    static constexpr int kHeadDimVGroup = kHeadDimV / 2;  // output channels per warp group

    // Rows are 128 bytes: 64 channels per swizzle block.
    static constexpr int kBlockKSmem = 64;
    static constexpr int kNChannelBlocks = kHeadDim / kBlockKSmem;
    static constexpr int kChannelsPerChunk = 8;   // one 16-byte copy
    static constexpr int kStepK = 16;             // k of one warp-group MMA
    static constexpr int kStages = 2;             // key tiles in shared memory, and in flight
    // A cache in the element type runs the tile loop in turns (turns_entry),
    // dense over pages of any size or sparse: the warp groups take turns at S
    // and the softmax, one key tile each. A float8 cache runs its own loop in
    // turns (kCacheInRegisters below).
    static constexpr bool kTurns = !kCacheConverted;
    // A float8 cache reads its byte stages straight into the products'
    // register operands (fp8_register_entry, in turns): no converted tile in
    // shared memory. Per-tensor, dense over pages of any size or sparse, under
    // either query type: the cycle model puts that loop ahead of a converted
    // tile in all four of its columns (operands off or on the shared port,
    // conversions at 64 or 16 per clock). Block-scaled (bfloat16 queries only),
    // with bfloat16 products (BlockScaledRegisterTile): each value e4m3 x scale
    // rounded once, converted twice (for S^T and for O^T); ahead of a converted
    // tile by a fifth at 64 conversions per clock, within 3% of it at 16.
    static constexpr bool kCacheInRegisters = kCacheScaledPerTensor || kCacheBlockScaled;
    // Whether the register loop leaves a group's P V in flight into its next
    // softmax (TransposedMma::values). The block-scaled loop over per-row pages
    // then holds too many registers beside it (it spilled): its P V is waited for.
    static constexpr bool kValuesInFlight = kCacheScaledPerTensor || (kCacheBlockScaled && kPagePerTile);
    // The 16-bit type of the register loop's products (the staged query tile and P^T).
    using RegisterProduct = std::conditional_t<kCacheBlockScaled, cutlass::bfloat16_t, cutlass::half_t>;
    static constexpr int kTurnsPerRound = kStages;  // turn t scores into stage t

    static_assert(kHeadDim == 576 && kHeadDimV == 512, "MLA geometry: 576-channel keys, 512-channel values");
    static_assert(kBlockM == 64 && kBlockN == 64, "one warp-group MMA covers 64 rows, and the schedule works in 64-key blocks");
    static_assert(kNWarps == 8, "two warp groups: scores and softmax, copies");
    static_assert(sizeof(Element) == 2, "16-bit elements");
    static_assert(!kSparse || !kPagePerTile, "selected slots lie in pages of any size: each row is found by itself");
    static_assert(!kCacheScaledPerTensor || std::is_same_v<ElementCache, cutlass::float_e4m3_t>, "a converted cache is float8 e4m3");
    static_assert(!kCacheBlockScaled || std::is_same_v<Element, cutlass::bfloat16_t>,
                  "the block-scaled cache's rope channels are bfloat16, taken by the products as they are");

    // Tile element (row, channel) -> element offset: blocks of 64 channels of
    // 8 KiB each, rows of 128 bytes, 16-byte chunks permuted by XOR with row % 8
    // (the 128-byte swizzle acting on element offsets of 16-bit data).
    using SmemLayoutTile = decltype(cute::composition(
        cute::Swizzle<3, 3, 3>{},
        cute::Layout<cute::Shape<cute::Int<kBlockM>, cute::Shape<cute::Int<kBlockKSmem>, cute::Int<kNChannelBlocks>>>,
                     cute::Stride<cute::Int<kBlockKSmem>, cute::Stride<cute::_1, cute::Int<kBlockM * kBlockKSmem>>>>{}));
    // Output staging, (row, column) -> element offset of floats or Elements: the
    // same pattern over 512 columns, the XOR taken on 8-element chunks.
    using SmemLayoutO = decltype(cute::composition(
        cute::Swizzle<3, 3, 3>{},
        cute::Layout<cute::Shape<cute::Int<kBlockM>, cute::Shape<cute::Int<kBlockKSmem>, cute::Int<kHeadDimV / kBlockKSmem>>>,
                     cute::Stride<cute::Int<kBlockKSmem>, cute::Stride<cute::_1, cute::Int<kBlockM * kBlockKSmem>>>>{}));
};

namespace quirl {

// Offsets into the swizzled tiles, in the forms the kernels use: a per-thread
// base plus terms that are compile-time constants or one of eight XOR values,
// so that no per-element address needs a register of its own. They equal
// SmemLayoutTile / SmemLayoutO (checked by the tests).
struct SwizzledTile {
    static constexpr int kBlockElems = 64 * 64;  // one 64-column block
    static constexpr int kRowElems = 64;
    // (chunk ^ row % 8) * 8: the position of a 16-byte chunk in its row.
    QUIRL_HOST_DEVICE static int chunk_offset(int chunk, int row) { return (chunk ^ (row & 7)) << 3; }
    QUIRL_HOST_DEVICE static int offset(int row, int col) {
        return (col / 64) * kBlockElems + row * kRowElems + chunk_offset((col % 64) / 8, row) + col % 8;
    }
};

// Barriers of the attention block: 0 is the block barrier (__syncthreads).
// A cache in the element type runs the tile loop in turns (turns_entry): each
// key tile has a turn, and the warp group of that turn scores it. A turn's
// barriers are kPReady0 + turn and kTileLanded0 + turn (p_ready, tile_landed).
// The loop of a float8 cache read into registers (fp8_register_entry) runs in turns as
// well, on the same kPReady and kTileLanded pairs (there a group copies the
// tiles of its own turn, and kTileLanded(turn) hands it the stage its next tile
// goes into, once the other group has read it), and each warp group reduces
// its column maxima on its own barrier, columns_reduced(group).
struct MlaBarrier {
    static constexpr int kPReady0 = 1;       // + turn: P, the rescale factors and row statistics of the turn's tile are in smem_p, smem_scale, smem_stats
    static constexpr int kTileLanded0 = 3;   // + turn: the other group's copies of the turn's tile have landed and are fenced
    static constexpr int kColumnsReduced0 = 11;  // + group, float8 in registers, that group's 128 threads: its warps' column maxima (or sums) are in smem_column_part
    QUIRL_HOST_DEVICE static constexpr int p_ready(int turn) { return kPReady0 + turn; }
    QUIRL_HOST_DEVICE static constexpr int tile_landed(int turn) { return kTileLanded0 + turn; }
    QUIRL_HOST_DEVICE static constexpr int columns_reduced(int group) { return kColumnsReduced0 + group; }
};

// Whether an instance runs the tile loop in turns.
template <class Kernel_traits>
constexpr bool runs_in_turns() {
    return Kernel_traits::kTurns;
}

// The thread index as the instance's loops take it. The loop in turns reads it
// afresh where it uses it: held from the kernel's start, its derived values
// took registers beside the in-flight products' accumulators (any-page lookups
// then spilled). The other loops keep the one read, whose code is as before.
template <class Kernel_traits>
QUIRL_DEVICE int thread_index() {
    if constexpr (runs_in_turns<Kernel_traits>()) return dev::thread_idx_x_fresh();
    else return dev::thread_idx_x();
}

// Row statistics handed from one turn's tile to the next, per thread rank t of
// a warp group (rank t of either group owns the same rows and columns of S):
// the row maxima and the thread's partial row sums after the tile. The factors
// that rescale the output before the tile's P V go in smem_scale.
struct RowStats {
    float max[128][2];
    float sum[128][2];
};

// The tile loop's protocol for a cache in the element type, where it runs in
// turns (turns_entry; runs_in_turns). Tile n of an entry has turn t = (n_block_max - 1 - n) % 2 and
// stage t; warp group t scores it (scores_owner). Warp group g accumulates
// value channels [256 g, 256 g + 256) of every tile and copies value blocks
// 4 g .. 4 g + 3 of every tile, the rope block (8) of the tiles it scores, and
// query blocks [0, 4) (group 0) or [4, 9) (group 1). Per round of two tiles
// a (turn 0), b (turn 1), the tensor order is S(a) S(b) P V(a) P V(b):
// softmax(a) runs under S(b), softmax(b) under P V(a).
//
//   buffer              turn  written by                          handed over by                   read by                    free again after
//   smem_q                    both groups, cp.async at the entry  wait_group, fence.proxy.async,   S of every tile            the entry's last S
//                             head (their blocks)                 kTileLanded(t) of the first
//                                                                 tile of each turn
//   smem_k[t] blk 8       t   group t, once its S(n + 2) is       wait_group, fence.proxy.async,   S(n)                       S(n): its scorer's wait
//                             complete                            then kTileLanded(t) sync
//   smem_k[t] 4g..4g+3    t   group g, after its P V(n + 2)       the same; the other group's      S(n), group g's P V(n)     group g's wait for P V(n), after
//                             wait                                copies by its wait, fence and                               kPReady(t) of n (S(n) complete)
//                                                                 kTileLanded(t) arrive
//   smem_p, smem_scale    t   group t after softmax(n)            kPReady(t): group t arrives,     the other group's P V(n)   the other group's own publish of
//                                                                 the other syncs                  (ld.shared)                n - 1, after its loads (program order)
//   stats.max, stats.sum  t   group t after softmax(n)            kPReady(t)                       softmax(n - 1) by group    group 1 - t's publish of n - 1 (the
//                                                                                                  1 - t; the epilogue        same thread rank reads, then writes)
//
// The P buffer and statistics need no barrier of their own for reuse: the
// group that writes tile n's is the one that read tile n + 1's, before, in
// program order, and tile n + 1's writer published it before the reader could
// read it. A stage needs none either: each channel block is refilled by the
// group that was the last to read it, after its own wgmma wait.

template <class Kernel_traits>
struct SharedStorageMLA {
    using Element = typename Kernel_traits::Element;
    static constexpr int kTileElems = Kernel_traits::kBlockM * Kernel_traits::kHeadDim;
    static constexpr int kThreadsGroup = Kernel_traits::kNThreadsGroup;
    static_assert(kThreadsGroup == 128, "RowStats holds one warp group's ranks");
    union {
        // During the tile loop.
        struct {
            alignas(1024) Element smem_q[kTileElems];
            // Stage t holds the tiles of turn t (the table above).
            alignas(1024) Element smem_k[Kernel_traits::kStages][kTileElems];
            // P in register-fragment order: slice j at 1024 j, thread t's two packed pairs at 1024 j + 8 t.
            alignas(1024) uint32_t smem_p[Kernel_traits::kBlockN / 8][kThreadsGroup][2];
            alignas(1024) float smem_scale[kThreadsGroup][2];
            alignas(1024) RowStats smem_stats;  // the loop in turns only
        };
        // After the last tile of a batch entry, until the end of its epilogue.
        struct {
            alignas(1024) float smem_max[kThreadsGroup][2];  // not used by the loop in turns; smem_o keeps its offset
            alignas(1024) float smem_sum[kThreadsGroup][2];
            alignas(1024) float smem_o[Kernel_traits::kBlockM * Kernel_traits::kHeadDimV];  // floats, or Elements at the front
        };
    };
};

// Layout of a float8 tile in its smem_k8 stage: nine blocks of 64 channels,
// 4 KiB each; in a block, row r's 64 bytes at 64 r, unswizzled. A warp's
// 16-byte reads of eight consecutive rows are 512 contiguous bytes, and the
// conversion's swizzled 16-byte stores of rows r, r + 1 hit the eight chunk
// positions once each, so neither side has bank conflicts.
struct Fp8Tile {
    static constexpr int kBlockBytes = 64 * 64;
    static constexpr int kRowBytes = 64;
    static constexpr int kChunkBytes = 16;  // one cp.async, 16 channels
    QUIRL_HOST_DEVICE static int offset(int row, int col) { return (col / 64) * kBlockBytes + row * kRowBytes + col % 64; }
};

// The bytes of a block-scaled tile's stage in the register loop (BlockScaledRegisterStage:
// value bytes, rope channels, scales of 64 rows).
constexpr int kBlockScaledRegisterStageBytes = 8 * 4096 + 64 * 128 + 64 * 16;

// Shared storage for a float8 cache read into the products' registers
// (fp8_register_entry): three byte stages and no converted tile.
//
//   member             offset   bytes   content
//   smem_q                  0   73728   query tile as float16, swizzled block layout, channels permuted (Fp8RegisterTile)
//   smem_k8[0..2]       73728  110592   float8 key tile n in stage n % 3, Fp8Tile layout
//   smem_pt[0..1]      184320   16384   P^T of tile n in half n % 2, float16 [query][key slot], swizzled
//   smem_column_part   200704    2048   per warp of the scoring group: its column maxima of tile n in half n % 2
//   smem_column_sum    202752    8192   the partial column sums after the last scored tile, per thread rank (both groups')
//   smem_scale[0..1]   210944     512   the rescale factor of each query column for tile n, half n % 2
//   smem_query_scale   211456     256   a bfloat16 query row's power-of-two scale, inverted
//   smem_column_max    211712     512   the running maximum of each query column after tile n (base 2), half n % 2
//   smem_causal_limit  212224     256   causal: the last key position each query column sees
//   (overlay after the last tile: smem_max 0, smem_sum 1024, smem_o 2048, as SharedStorageMLA)
//
// A block-scaled cache (kCacheBlockScaled; Product bfloat16) has stages of
// BlockScaledRegisterStage (value bytes, rope channels, scales: 41984 bytes)
// and a bfloat16 query tile without row scales; the members after smem_k8 move:
//
//   member             offset   bytes   content
//   smem_q                  0   73728   query tile as bfloat16, swizzled block layout, channels permuted
//   smem_k8[0..2]       73728  125952   tile n in stage n % 3, BlockScaledRegisterStage layout
//   smem_pt[0..1]      199680   16384   P^T as bfloat16
//   smem_column_part   216064    2048   (the members below as above)
//   smem_column_sum    218112    8192
//   smem_scale[0..1]   226304     512
//   smem_query_scale   226816     256   all 1 (no row scale)
//   smem_column_max    227072     512
//   smem_causal_limit  227584     256   (227840 bytes, 228352 in whole KiB)
//
// The tile loop's protocol, in turns (fp8_register_entry): tile n has turn
// t = (n_block_max - 1 - n) % 2, stage n % 3 and half n % 2; warp group t (the
// scorer) issues S^T(n) in tile n + 1's iteration and runs softmax(n) in tile
// n's, while the other group issues S^T(n - 1). Both groups' P V(n) follow.
// Barriers of two groups count 256 threads, columns_reduced(g) group g's 128.
//
//   buffer             written by                           handed over by                     read by                   free again after
//   smem_q             both groups at the entry head         fence.proxy.async, the entry       S^T of every tile         the entry's last S^T
//                      (ordinary stores)                     head's block barrier
//   smem_k8[n % 3]     the scorer of n, cp.async (the entry  wait_group by each copying         S^T(n), both groups'      the scorer's kTileLanded(t) arrival
//                      head, or softmax(n + 2) of the same,  thread, then columns_reduced(t)    P V(n) (LDS)              after its P V(n); the copier's own
//                      after it synced kTileLanded(t))       (the scorer's S^T); the other                                threads' P V(n) loads before their
//                                                            group's P V(n): kPReady(t) of n                              sync there (in softmax(n - 1))
//   smem_pt[n % 2]     the scorer after softmax(n)           fence.proxy.async, then kPReady(t)  both groups' P V(n)       the scorer's wait ending its S^T(n - 2);
//                                                            (the other group) and              (wgmma)                   the other's retire of its P V(n) (left
//                                                            columns_reduced(t) (its own P V)                             in flight, kValuesInFlight) in softmax(n - 1),
//                                                                                                                         before it arrives kPReady of n - 1, which
//                                                                                                                         softmax(n - 2) of the scorer follows
//   smem_scale[n % 2]  the scorer's threads 0..63 between    columns_reduced(t) (the scorer),   softmax(n), the other     the same: read before the reader
//                      softmax(n)'s two columns_reduced      kPReady(t) (the other group)       group's rescale before    arrives kPReady of n - 1
//                                                                                               its P V(n)
//   smem_column_max    the same, half n % 2                  columns_reduced(t); kPReady(t) to  softmax(n), and           softmax(n - 2)'s write, after the
//                                                            the scorer of n - 1                softmax(n - 1) (its old   kPReady of n - 1 that follows
//                                                                                               maxima)                   softmax(n - 1)'s read
//   smem_column_sum    each thread of the scorer, its own    kPReady(t) to the same rank of     softmax(n - 1) (the       the same rank's write in
//                      rank's after softmax(n)               the other group                    running sums), the        softmax(n - 1), after its read
//                                                                                               last scorer's publish_rows
//   smem_column_part   the scorer's lanes g = 0, half n % 2  columns_reduced(t)                 the scorer's threads      softmax(n - 2)'s write, after
//                                                                                               0..63                     softmax(n)'s second columns_reduced
//   smem_causal_limit  WG0 threads 0..63 at the entry head   the entry head's block barrier     both groups' masked tiles the entry's end
//
// The group that scores the entry's last tile publishes the row statistics
// (publish_rows): the other group's last softmax reached it on kPReady.
//
// Sparse slots (not causal) use no buffer of their own: the copier of tile n
// loads its slots two tiles before its copy and checks them where that copy
// forms the rows (-1 slots copied as zero rows); the scorer loads the slots of
// its keys of tile n from indices a tile ahead, in registers.
//
// Block-scaled, in each stage of tile n (the rest as smem_k8 above):
//
//   buffer             written by                           handed over by                     read by                   free again after
//   scales as copied   the scorer's threads t % 4 == 0,     their own wait_group, then a warp  the row's four threads,   those threads' prepare_scales
//                      cp.async with the tile's rows        sync (prepare_scales)              scale t % 4 each
//   prepared scales    the scorer, each thread its own      columns_reduced(t) (S^T(n) and     S^T(n), both groups'      as smem_k8[n % 3]
//                      (prepare_scales): in softmax(n + 2)  the scorer's P V(n)); kPReady(t)   P V(n) (LDS)
//                      after its kPReady arrival and a      of n (the other group's P V(n))
//                      wait_group 0; the entry's first
//                      tile of a group just before S^T(n)
//   rope chunks        the scorer, cp.async                 as smem_k8[n % 3]                  S^T(n) (the scorer, LDS)  as smem_k8[n % 3]
template <class Kernel_traits>
struct SharedStorageMLAFp8Registers {
    using Product = typename Kernel_traits::RegisterProduct;
    static constexpr int kByteStages = 3;
    static constexpr int kTileElems = Kernel_traits::kBlockM * Kernel_traits::kHeadDim;
    // A per-tensor tile is one byte per element; a block-scaled one BlockScaledRegisterStage's.
    static constexpr int kStageBytes = Kernel_traits::kCacheBlockScaled ? kBlockScaledRegisterStageBytes : kTileElems;
    static constexpr int kThreadsGroup = Kernel_traits::kNThreadsGroup;
    static constexpr int kColumns = Kernel_traits::kBlockM;  // query columns of S^T
    static constexpr int kWarpsGroup = kThreadsGroup / 32;
    static constexpr int kThreadColumns = 16;                 // a thread's query columns of S^T and O^T
    union {
        struct {
            alignas(1024) Product smem_q[kTileElems];
            alignas(1024) uint8_t smem_k8[kByteStages][kStageBytes];
            alignas(1024) Product smem_pt[2][Kernel_traits::kBlockM * Kernel_traits::kBlockN];
            alignas(16) float smem_column_part[2][kWarpsGroup][kColumns];
            alignas(16) float smem_column_sum[kThreadColumns / 4][kThreadsGroup][4];
            alignas(16) float smem_scale[2][kColumns];
            alignas(16) float smem_query_scale[kColumns];
            alignas(16) float smem_column_max[2][kColumns];
            alignas(16) int smem_causal_limit[kColumns];  // causal: the last key position column c sees
        };
        struct {
            alignas(1024) float smem_max[kThreadsGroup][2];
            alignas(1024) float smem_sum[kThreadsGroup][2];
            alignas(1024) float smem_o[Kernel_traits::kBlockM * Kernel_traits::kHeadDimV];
        };
    };
};

}  // namespace quirl
