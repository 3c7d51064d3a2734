// Every determinism digest of the machine as it stands, by name, so that two
// states can be compared part by part and a difference named.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/cpu_state.h"
#include "state/netplay_digest.h"

namespace kvtest {

using DigestSet = std::vector<std::pair<std::string, uint32_t>>;

inline DigestSet all_digests(const CPUState& ctx) {
  CoreDigestParts c;
  netplay_core_digest_parts(&ctx, &c);
  SioDigestParts s;
  const uint32_t tail = netplay_sio_digest_parts(&s);
  return {{"cpu", c.cpu},
          {"clk", c.clk},
          {"tim", c.tim},
          {"ram", c.ram},
          {"dirty", c.dirty},
          {"core", c.core},
          {"av", netplay_av_digest()},
          {"cdrom", netplay_cdrom_digest()},
          {"spu_regs", netplay_spu_regs_digest()},
          {"spu", netplay_spu_digest()},
          {"mdec", netplay_mdec_digest()},
          {"aux", netplay_aux_digest()},
          {"spad", netplay_spad_digest()},
          {"dma", netplay_dma_digest()},
          {"sio", netplay_sio_digest()},
          {"sio_r", s.r},
          {"sio_p", s.p},
          {"sio_m", s.m},
          {"sio_t", s.t},
          {"sio_tail", tail},
          {"baseline_ext", netplay_baseline_ext_digest()},
          {"master", netplay_master_digest(&ctx)}};
}

// The names of the parts that differ.
inline std::string digest_diff(const DigestSet& a, const DigestSet& b) {
  std::string out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i].second != b[i].second) out += (out.empty() ? "" : ",") + a[i].first;
  return out;
}

}  // namespace kvtest
