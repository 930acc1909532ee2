// The row sums of the x86 dot-product builds, included once per instruction set
// inside that set's namespace and target region (int8conv_dot_x86.cpp), which
// define before it:
//   V, F, Mask         32-bit integer and float vectors, a set of lanes
//   kLanes, kChannels  pixels per vector, output channels per tile
//   kMostVectors       pixel vectors per tile (1 to 3)
//   zero(), load(p), loadFirst(p, mask), firstLanes(n), broadcast(w), setI(v),
//   setF(v), store(p, v), storeFirst(p, v, mask), stream(p, f) (past the caches,
//   p aligned to a vector), dequantise(sums, correction, scale, bias)
// A pixel's group and a channel's weights of a group are 4 bytes, so one 32-bit
// lane holds a pixel and one broadcast a channel's weights; Dot (a type with
// dot(sum, q, w) and kElementBytes) names the multiply-add. Every accumulator is a named variable the compiler keeps in a
// register: a tile of kChannels channels x kVectors vectors, the last vector
// masked to its valid pixels where kPartial, so no read or write passes ow.

// One channel's sums over kVectors pixel vectors; those past kVectors are unused.
struct Channel {
  V s0, s1, s2;
};

ZO_DOT_INLINE Channel cleared() { return Channel{zero(), zero(), zero()}; }

template <class Dot, int kVectors>
ZO_DOT_INLINE void add(Channel& c, V q0, V q1, V q2, const uint8_t* w) {
  const V wc = broadcast(w);
  c.s0 = Dot::dot(c.s0, q0, wc);
  if constexpr (kVectors > 1) c.s1 = Dot::dot(c.s1, q1, wc);
  if constexpr (kVectors > 2) c.s2 = Dot::dot(c.s2, q2, wc);
}

// Vector v of kVectors, whole or (the last of a partial tile) its first lanes.
template <int kVectors, bool kPartial, int v>
ZO_DOT_INLINE V loadVector(const uint8_t* q, Mask last) {
  if constexpr (v >= kVectors) {
    return zero();
  } else if constexpr (kPartial && v + 1 == kVectors) {
    return loadFirst(q + v * kLanes * 4, last);
  } else {
    return load(q + v * kLanes * 4);
  }
}

template <int kVectors, bool kPartial, int v, class T, class W>
ZO_DOT_INLINE void storeVector(T* out, W value, Mask last) {
  if constexpr (v < kVectors) {
    if constexpr (kPartial && v + 1 == kVectors) {
      storeFirst(out + v * kLanes, value, last);
    } else {
      store(out + v * kLanes, value);
    }
  }
}

// Output vectors past the caches where they are aligned to a vector (rows of
// aligned length, the usual case); the others, and partial ones, stored as usual.
template <int kVectors, bool kPartial, int v>
ZO_DOT_INLINE void outputVector(float* out, F value, Mask last, bool toMemory) {
  if constexpr (v < kVectors && !(kPartial && v + 1 == kVectors)) {
    float* at = out + v * kLanes;
    if (toMemory && reinterpret_cast<uintptr_t>(at) % sizeof(F) == 0) return stream(at, value);
  }
  storeVector<kVectors, kPartial, v>(out, value, last);
}

// Channel m's sums to its row of acc, or dequantised to its output row.
template <int kVectors, bool kPartial>
ZO_DOT_INLINE void write(const Channel& c, int m, int ox, Mask last, int32_t* acc, size_t accStride,
                         const RowOutput* out) {
  if (out) {
    if (m >= out->channels) return;
    const V correction = setI(out->correction[m]);
    const F scale = setF(out->scale[m]), bias = setF(out->bias[m]);
    float* y = out->y + static_cast<size_t>(m) * out->yStride + ox;
    outputVector<kVectors, kPartial, 0>(y, dequantise(c.s0, correction, scale, bias), last, out->stream);
    outputVector<kVectors, kPartial, 1>(y, dequantise(c.s1, correction, scale, bias), last, out->stream);
    outputVector<kVectors, kPartial, 2>(y, dequantise(c.s2, correction, scale, bias), last, out->stream);
    return;
  }
  int32_t* row = acc + static_cast<size_t>(m) * accStride + ox;
  storeVector<kVectors, kPartial, 0>(row, c.s0, last);
  storeVector<kVectors, kPartial, 1>(row, c.s1, last);
  storeVector<kVectors, kPartial, 2>(row, c.s2, last);
}

// Channels m0 .. m0 + kChannels - 1 over kVectors vectors from column ox.
template <class Dot, int kVectors, bool kPartial>
ZO_DOT_NOINLINE void tile(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupBytes, int groups,
                          const uint8_t* w, int ox, Mask last, int m0, int32_t* acc, size_t accStride,
                          const RowOutput* out) {
  static_assert(kChannels == 4 || kChannels == 8, "a tile names four or eight channels");
  constexpr size_t kGroupWeights = kChannels * 4;
  Channel c0 = cleared(), c1 = cleared(), c2 = cleared(), c3 = cleared();
  Channel c4 = cleared(), c5 = cleared(), c6 = cleared(), c7 = cleared();
  for (int i = 0; i < nTaps; ++i) {
    const uint8_t* q = static_cast<const uint8_t*>(taps[i]) + static_cast<size_t>(ox) * 4;
    const uint8_t* wg = w + static_cast<size_t>(tapIds[i]) * groups * kGroupWeights;
    for (int g = 0; g < groups; ++g, q += groupBytes, wg += kGroupWeights) {
      const V q0 = loadVector<kVectors, kPartial, 0>(q, last);
      const V q1 = loadVector<kVectors, kPartial, 1>(q, last);
      const V q2 = loadVector<kVectors, kPartial, 2>(q, last);
      add<Dot, kVectors>(c0, q0, q1, q2, wg);
      add<Dot, kVectors>(c1, q0, q1, q2, wg + 4);
      add<Dot, kVectors>(c2, q0, q1, q2, wg + 8);
      add<Dot, kVectors>(c3, q0, q1, q2, wg + 12);
      if constexpr (kChannels == 8) {
        add<Dot, kVectors>(c4, q0, q1, q2, wg + 16);
        add<Dot, kVectors>(c5, q0, q1, q2, wg + 20);
        add<Dot, kVectors>(c6, q0, q1, q2, wg + 24);
        add<Dot, kVectors>(c7, q0, q1, q2, wg + 28);
      }
    }
  }
  write<kVectors, kPartial>(c0, m0, ox, last, acc, accStride, out);
  write<kVectors, kPartial>(c1, m0 + 1, ox, last, acc, accStride, out);
  write<kVectors, kPartial>(c2, m0 + 2, ox, last, acc, accStride, out);
  write<kVectors, kPartial>(c3, m0 + 3, ox, last, acc, accStride, out);
  if constexpr (kChannels == 8) {
    write<kVectors, kPartial>(c4, m0 + 4, ox, last, acc, accStride, out);
    write<kVectors, kPartial>(c5, m0 + 5, ox, last, acc, accStride, out);
    write<kVectors, kPartial>(c6, m0 + 6, ox, last, acc, accStride, out);
    write<kVectors, kPartial>(c7, m0 + 7, ox, last, acc, accStride, out);
  }
}

template <class Dot, bool kPartial>
ZO_DOT_INLINE void span(int vectors, const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupBytes,
                        int groups, const uint8_t* w, int ox, Mask last, int m0, int32_t* acc, size_t accStride,
                        const RowOutput* out) {
  if (vectors == 3) {
    tile<Dot, 3, kPartial>(taps, tapIds, nTaps, groupBytes, groups, w, ox, last, m0, acc, accStride, out);
  } else if (vectors == 2) {
    tile<Dot, 2, kPartial>(taps, tapIds, nTaps, groupBytes, groups, w, ox, last, m0, acc, accStride, out);
  } else {
    tile<Dot, 1, kPartial>(taps, tapIds, nTaps, groupBytes, groups, w, ox, last, m0, acc, accStride, out);
  }
}

// The RowSumsFn of build Dot.
template <class Dot>
void rowSums(const void* const* taps, const int32_t* tapIds, int nTaps, size_t groupStride, int groups,
             const void* weights, int weightTaps, int mTiles, int ow, int32_t* acc, size_t accStride,
             const RowOutput* out) {
  const size_t tileWeights = static_cast<size_t>(weightTaps) * groups * kChannels * 4;
  const size_t groupBytes = groupStride * Dot::kElementBytes;
  const int vectors = (ow + kLanes - 1) / kLanes;
  for (int t = 0; t < mTiles; ++t) {
    const uint8_t* w = static_cast<const uint8_t*>(weights) + t * tileWeights;
    for (int v = 0; v < vectors;) {
      const int take = spanVectors(vectors - v, kMostVectors), ox = v * kLanes;
      const int valid = std::min(ow - ox - (take - 1) * kLanes, kLanes);
      if (valid == kLanes) {
        span<Dot, false>(take, taps, tapIds, nTaps, groupBytes, groups, w, ox, firstLanes(valid), t * kChannels, acc,
                         accStride, out);
      } else {
        span<Dot, true>(take, taps, tapIds, nTaps, groupBytes, groups, w, ox, firstLanes(valid), t * kChannels, acc,
                        accStride, out);
      }
      v += take;
    }
  }
  // Streamed stores are weakly ordered: they are in memory before the call returns.
  if (out && out->stream) _mm_sfence();
}
