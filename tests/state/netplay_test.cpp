/*
 * Pins the netplay settings, the clean-up of pad input, and the fixed answers given while no
 * netplay session can be started. The settings cases begin with the netplay variables unset and a
 * record full of junk bytes, take the defaults, and then lay the environment over them, so the
 * defaults call has to come first. The NetplayOff cases call the session, rollback,
 * input-scheduling and lobby functions and compare the results with constants, largely through
 * tables. Output arguments are given a different value before a call, so a function that leaves
 * one unwritten is noticed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "state/psx_lobby_client.h"
#include "state/psx_netplay.h"
#include "state/psx_netplay_rb.h"
#include "state/psx_netplay_sched.h"
#include "support/scoped_env.h"

using kvtest::ScopedEnv;

namespace {

// The fixture unsets exactly these names. A variable that psx_netplay_apply_env reads but that is
// absent here would keep its value from the shell running the tests and could change the results,
// so a new variable belongs in this list too.
const char* const kNetVars[] = {
    "PSX_NETPLAY",        "PSX_NET_SLOT",       "PSX_NET_SLOTS", "PSX_NET_INPUT_PLAYER",
    "PSX_NET_DELAY",      "PSX_NET_PREDICTION", "PSX_NET_FORCE_TURN",
    "PSX_NET_TRANSPORT",  "PSX_NET_MODE",       "PSX_NET_SESSION_ID", "PSX_NET_BIND",
    "PSX_NET_PEER",       "PSX_NET_LOBBY_URL",
};

// Every netplay variable unset for the test's duration.
class NetplayEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null value stands for "unset" here, as opposed to the empty string, which some cases below
    // set on purpose. The guards are held by pointer, so growth of the vector moves pointers and
    // leaves each guard where it was built.
    for (const char* v : kNetVars) cleared.emplace_back(std::make_unique<ScopedEnv>(v, nullptr));
  }
  // Destroying the guards ends their hold on the environment before the next test begins. The
  // names in kNetVars are distinct, so the order of destruction does not matter.
  void TearDown() override { cleared.clear(); }
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
};

// Gives the cases their starting record. It does not read the environment itself; a case that
// wants the variables applied calls psx_netplay_apply_env on the result.
NetplayConfig defaults() {
  NetplayConfig c;
  // Junk bytes make a forgotten field visible: a 32-bit field that the defaults call skipped would
  // read 0x5A5A5A5A instead of a zero that happens to look right.
  std::memset(&c, 0x5A, sizeof(c));
  psx_netplay_config_defaults(&c);
  return c;
}

}  // namespace

// Each expected value must have been written by the defaults call, including the zeros and the
// reserved fields, because the record held junk before. The bind text is also checked from its
// terminator to the end of the array, so a plain string copy that left old bytes behind would
// fail.
TEST_F(NetplayEnv, Defaults) {
  NetplayConfig c = defaults();
  EXPECT_EQ(c.enabled, 0);
  EXPECT_EQ(c.slot, 0);
  EXPECT_EQ(c.slots, 2);
  EXPECT_EQ(c.reserved_a, 0);
  EXPECT_EQ(c.reserved_b, 0);
  EXPECT_EQ(c.input_player, -1);
  EXPECT_EQ(c.delay, 2);
  EXPECT_EQ(c.prediction, 4);
  EXPECT_EQ(c.reserved_c, 0);
  EXPECT_EQ(c.force_turn, 0);
  EXPECT_EQ(c.transport, NETPLAY_TRANSPORT_NONE);
  EXPECT_EQ(c.mode, NETPLAY_MODE_DELAY_SYNC);
  EXPECT_EQ(c.session_id, 1u);
  EXPECT_STREQ(c.bind, "0.0.0.0:7777");
  EXPECT_STREQ(c.peer, "");
  // Nothing left of the earlier bytes after the texts' terminators.
  for (size_t i = std::strlen(c.bind); i < sizeof(c.bind); ++i) EXPECT_EQ(c.bind[i], 0);

  // Null records are ignored.
  psx_netplay_config_defaults(nullptr);
  // Neither null call has a result to compare; the test passes by returning from them.
  psx_netplay_apply_env(nullptr);
}

TEST_F(NetplayEnv, NumericAndSwitchVariables) {
  // The member pointer lets one loop drive many int32_t fields. The preset is what tells "left
  // alone" from "written": with slot preset to 5, an empty PSX_NET_SLOT must leave 5, while "abc"
  // must be parsed and give 0.
  struct Case {
    const char* var;
    const char* value;
    int32_t NetplayConfig::*field;
    int32_t preset;
    int32_t expected;
  };
  // Three kinds of rule are pinned here. The PSX_NETPLAY switch can only turn the field on, so "0"
  // over a preset of 1 stays 1. Numbers replace the field unless the text is empty. Names are
  // matched as whole spellings, not without regard to case: "ice" and "ICE" are accepted, "Ice" is
  // not, and an unknown name such as "tcp" keeps the preset.
  const Case cases[] = {
      {"PSX_NETPLAY", "1", &NetplayConfig::enabled, 0, 1},
      {"PSX_NETPLAY", "yes", &NetplayConfig::enabled, 0, 1},
      {"PSX_NETPLAY", "0", &NetplayConfig::enabled, 1, 1},  // never clears
      {"PSX_NETPLAY", "0", &NetplayConfig::enabled, 0, 0},
      {"PSX_NETPLAY", "", &NetplayConfig::enabled, 0, 0},
      {"PSX_NET_SLOT", "1", &NetplayConfig::slot, 0, 1},
      {"PSX_NET_SLOT", "", &NetplayConfig::slot, 5, 5},  // empty is ignored
      {"PSX_NET_SLOT", "abc", &NetplayConfig::slot, 5, 0},
      {"PSX_NET_SLOTS", "4", &NetplayConfig::slots, 2, 4},
      {"PSX_NET_INPUT_PLAYER", "1", &NetplayConfig::input_player, -1, 1},
      {"PSX_NET_DELAY", "7", &NetplayConfig::delay, 2, 7},
      {"PSX_NET_PREDICTION", "8", &NetplayConfig::prediction, 4, 8},
      {"PSX_NET_FORCE_TURN", "1", &NetplayConfig::force_turn, 0, 1},
      {"PSX_NET_FORCE_TURN", "0", &NetplayConfig::force_turn, 0, 0},
      {"PSX_NET_TRANSPORT", "ice", &NetplayConfig::transport, 0, NETPLAY_TRANSPORT_ICE},
      {"PSX_NET_TRANSPORT", "ICE", &NetplayConfig::transport, 0, NETPLAY_TRANSPORT_ICE},
      {"PSX_NET_TRANSPORT", "Ice", &NetplayConfig::transport, 0, 0},
      {"PSX_NET_TRANSPORT", "lan", &NetplayConfig::transport, 0, NETPLAY_TRANSPORT_LAN},
      {"PSX_NET_TRANSPORT", "LAN", &NetplayConfig::transport, 1, NETPLAY_TRANSPORT_LAN},
      {"PSX_NET_TRANSPORT", "tcp", &NetplayConfig::transport, 2, 2},
      {"PSX_NET_MODE", "rb", &NetplayConfig::mode, 0, NETPLAY_MODE_ROLLBACK},
      {"PSX_NET_MODE", "rollback", &NetplayConfig::mode, 0, NETPLAY_MODE_ROLLBACK},
      {"PSX_NET_MODE", "RB", &NetplayConfig::mode, 0, 0},
      {"PSX_NET_MODE", "delay", &NetplayConfig::mode, 1, NETPLAY_MODE_DELAY_SYNC},
      {"PSX_NET_MODE", "delay-sync", &NetplayConfig::mode, 1, NETPLAY_MODE_DELAY_SYNC},
      {"PSX_NET_MODE", "fast", &NetplayConfig::mode, 1, 1},
  };
  // Each row is independent: it gets a new record, and its variable is released at the end of the
  // pass, so a value set for one row is not seen by the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    ScopedEnv env(c.var, c.value);
    NetplayConfig cfg = defaults();
    // The preset goes in after the defaults and before the environment. Any other order would
    // either lose the preset or overwrite the result under test.
    cfg.*c.field = c.preset;
    psx_netplay_apply_env(&cfg);
    EXPECT_EQ(cfg.*c.field, c.expected);
  }
}

// Covers the fields that the int32_t table above cannot hold: the session id with its full
// unsigned range, and the two address texts.
TEST_F(NetplayEnv, SessionIdAndAddresses) {
  {
    // 4000000000 is above the largest signed 32-bit value, 2147483647, so a parser limited to that
    // range could not return it.
    ScopedEnv id("PSX_NET_SESSION_ID", "4000000000");
    ScopedEnv peer("PSX_NET_PEER", "192.168.1.20:7777");
    NetplayConfig cfg = defaults();
    psx_netplay_apply_env(&cfg);
    EXPECT_EQ(cfg.session_id, 4000000000u);
    EXPECT_STREQ(cfg.peer, "192.168.1.20:7777");
    // The bind address keeps its default, as only the session id and the peer were given.
    EXPECT_STREQ(cfg.bind, "0.0.0.0:7777");
  }
  {
    // A text that is too long is cut, not rejected: of the 100 characters, 63 are kept and a
    // terminator follows them.
    const std::string bind100(100, 'b');
    ScopedEnv bind("PSX_NET_BIND", bind100.c_str());
    NetplayConfig cfg = defaults();
    psx_netplay_apply_env(&cfg);
    EXPECT_EQ(std::string(cfg.bind), std::string(63, 'b'));
  }
  {
    // Empty texts count as absent, so an empty PSX_NET_BIND does not blank the address and an
    // empty session id does not become 0.
    ScopedEnv bind("PSX_NET_BIND", "");
    ScopedEnv id("PSX_NET_SESSION_ID", "");
    NetplayConfig cfg = defaults();
    psx_netplay_apply_env(&cfg);
    EXPECT_STREQ(cfg.bind, "0.0.0.0:7777");
    EXPECT_EQ(cfg.session_id, 1u);
  }
}

// With the analog flag set, an axis less than 24 steps from 128 snaps to 128. So 105 and 151, each
// 23 away, become 128, while 104 and 152, each 24 away, pass unchanged. With the flag clear, the
// four axes become 0x80 whatever they held.
TEST(NetplayPad, Normalisation) {
  struct Case {
    const char* name;
    uint8_t analog;
    uint8_t in[4];
    uint8_t out[4];
  };
  const Case cases[] = {
      {"analog: noise around the centre", 1, {104, 105, 151, 152}, {104, 128, 128, 152}},
      {"analog: extremes kept", 1, {0, 255, 128, 127}, {0, 255, 128, 128}},
      {"digital: all centred", 0, {0, 255, 10, 200}, {0x80, 0x80, 0x80, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pad goes in with its valid flag at 0, and normalising must raise it to 1. The buttons
    // and the analog flag must come out as they went in.
    PsxNetPad pad{0xFFF7, {c.in[0], c.in[1], c.in[2], c.in[3]}, c.analog, 0};
    psx_netplay_normalize_pad(&pad);
    EXPECT_EQ(pad.valid, 1);
    EXPECT_EQ(pad.buttons, 0xFFF7);
    EXPECT_EQ(pad.analog, c.analog);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pad.sticks[i], c.out[i]) << "axis " << i;
  }
  // A null pad is accepted; there is nothing to compare, only a return to reach.
  psx_netplay_normalize_pad(nullptr);
}

// Every query of the interface gives its fixed answer.
TEST(NetplayOff, FixedAnswers) {
  // Widening to long long lets functions with different return types share one table and keeps
  // signedness visible: 0xFFFFFFF0 returned as unsigned is 4294967280, but as a signed int it
  // would arrive as -16 and fail its row.
  struct Case {
    const char* name;
    std::function<long long()> call;
    long long expected;
  };
  // Handed by reference to the rb_recover_null_pc row and compared again after the loop, so it has
  // to outlive the table.
  uint32_t pc = 0x1234;
  // The lambdas run later, in table order, so the lobby queries are made before the rows that try
  // to connect, create or join. The sched_wire_for_sim row expects its tick back unchanged:
  // although the input delay is reported as 2, the answer is 0xFFFFFFF0 and not 0xFFFFFFF2.
  const Case cases[] = {
      {"start", [] { NetplayConfig c; psx_netplay_config_defaults(&c); c.enabled = 1;
                     // The record is complete and enabled is 1, so the -1 cannot be put down to
                     // netplay being switched off in the settings.
                     return (long long)psx_netplay_start(&c); }, -1},
      {"start(null)", [] { return (long long)psx_netplay_start(nullptr); }, -1},
      {"local_slot", [] { return (long long)psx_netplay_local_slot(); }, -1},
      {"poll_admit", [] { return (long long)psx_netplay_poll_admit(); }, 1},
      {"input_delay", [] { return (long long)psx_netplay_input_delay(); }, 2},
      {"liveness_timeout", [] { return (long long)psx_netplay_running_liveness_timeout_ms(); },
       1500},
      {"release_pads", [] { return (long long)psx_netplay_release_pads(); }, 0},
      {"active", [] { return (long long)psx_netplay_active(); }, 0},
      {"is_running", [] { return (long long)psx_netplay_is_running(); }, 0},
      {"ice_failed", [] { return (long long)psx_netplay_ice_failed(); }, 0},
      {"input_player", [] { return (long long)psx_netplay_input_player(); }, 0},
      {"sim_tick", [] { return (long long)psx_netplay_sim_tick(); }, 0},
      {"cd_bisect_active", [] { return (long long)psx_netplay_cd_bisect_active(); }, 0},
      {"needs_local_sample", [] { return (long long)psx_netplay_needs_local_sample(); }, 0},
      {"input_desync", [] { return (long long)psx_netplay_input_desync(nullptr, nullptr, nullptr); },
       0},
      {"peer_disconnected", [] { return (long long)psx_netplay_peer_disconnected(); }, 0},
      {"is_host", [] { return (long long)psx_netplay_is_host(); }, 0},
      {"request_save", [] { return (long long)psx_netplay_request_save(0); }, 0},
      {"request_load", [] { return (long long)psx_netplay_request_load(3); }, 0},
      {"in_load_barrier", [] { return (long long)psx_netplay_in_load_barrier(); }, 0},
      {"consume_load_apply_failed",
       [] { return (long long)psx_netplay_consume_load_apply_failed(); }, 0},
      {"remote_lead", [] { return (long long)psx_netplay_remote_lead(); }, 0},
      {"catchup_budget", [] { return (long long)psx_netplay_catchup_budget(); }, 0},
      {"resolved_through", [] { return (long long)psx_netplay_resolved_through(); }, 0},
      {"hash_confirm_through", [] { return (long long)psx_netplay_hash_confirm_through(); }, 0},
      {"rollback_mode", [] { return (long long)psx_netplay_rollback_mode(); }, 0},
      {"is_resimulating", [] { return (long long)psx_netplay_is_resimulating(); }, 0},
      // Rollback layer.
      {"rb_top_level_resume_active",
       [] { return (long long)psx_netplay_rb_top_level_resume_active(); }, 0},
      {"rb_recover_null_pc",
       [&pc] { return (long long)psx_netplay_rb_recover_null_pc(nullptr, &pc); }, 0},
      {"rb_begin_rewind", [] { return (long long)psx_netplay_rb_begin_rewind(); }, 0},
      {"rb_tip_extend", [] { return (long long)psx_netplay_rb_tip_extend(); }, 0},
      {"rb_rewind_suppressed", [] { return (long long)psx_netplay_rb_rewind_suppressed(); }, 0},
      {"rb_fmv_defer_rewind", [] { return (long long)psx_netplay_rb_fmv_defer_rewind(); }, 0},
      {"rb_fmv_media_active", [] { return (long long)psx_netplay_rb_fmv_media_active(); }, 0},
      {"rb_lockstep_no_invent", [] { return (long long)psx_netplay_rb_lockstep_no_invent(); }, 0},
      {"rb_fmv_settle_active", [] { return (long long)psx_netplay_rb_fmv_settle_active(); }, 0},
      {"rb_fmv_desync_hold", [] { return (long long)psx_netplay_rb_fmv_desync_hold(); }, 0},
      {"rb_post_fmv_heal_eligible",
       [] { return (long long)psx_netplay_rb_post_fmv_heal_eligible(); }, 0},
      {"rb_fmv_episode_unsafe", [] { return (long long)psx_netplay_rb_fmv_episode_unsafe(); }, 0},
      {"rb_media_kf_probe_match",
       [] { return (long long)psx_netplay_rb_media_kf_probe_match(); }, 0},
      {"rb_media_kf_on_ready", [] { return (long long)psx_netplay_rb_media_kf_on_ready(); }, 0},
      {"rb_media_kf_busy", [] { return (long long)psx_netplay_rb_media_kf_busy(); }, 0},
      {"rb_take_promote_sweep", [] { return (long long)psx_netplay_rb_take_promote_sweep(); }, 0},
      {"rb_fmv_unlock_grace_active",
       [] { return (long long)psx_netplay_rb_fmv_unlock_grace_active(); }, 0},
      {"rb_boot_dig0_gate", [] { return (long long)psx_netplay_rb_boot_dig0_gate(); }, 0},
      {"rb_active", [] { return (long long)psx_netplay_rb_active(); }, 0},
      {"rb_is_resimulating", [] { return (long long)psx_netplay_rb_is_resimulating(); }, 0},
      {"rb_tip_holding", [] { return (long long)psx_netplay_rb_tip_holding(); }, 0},
      {"rb_episode_target", [] { return (long long)psx_netplay_rb_episode_target(); }, 0},
      {"rb_tip_hold_invent_slack",
       [] { return (long long)psx_netplay_rb_tip_hold_invent_slack(); }, 0},
      {"rb_tip_hold_rereplay_pending",
       [] { return (long long)psx_netplay_rb_tip_hold_rereplay_pending(); }, 0},
      {"rb_tip_hold_rereplay_from",
       [] { return (long long)psx_netplay_rb_tip_hold_rereplay_from(); }, 0},
      {"rb_tip_runway", [] { return (long long)psx_netplay_rb_tip_runway(); }, 0},
      {"rb_ignore_peer_frame_commit",
       [] { return (long long)psx_netplay_rb_ignore_peer_frame_commit(9); }, 0},
      {"rb_abort_resim_core_mismatch",
       [] { return (long long)psx_netplay_rb_abort_resim_core_mismatch(); }, 0},
      {"rb_load_pending", [] { return (long long)psx_netplay_rb_load_pending(); }, 0},
      {"rb_baseline_fork_cap", [] { return (long long)psx_netplay_rb_baseline_fork_cap(); }, 0},
      {"rb_try_admit", [] { return (long long)psx_netplay_rb_try_admit(); }, 0},
      {"rb_confirmed_frontier", [] { return (long long)psx_netplay_rb_confirmed_frontier(); }, 0},
      {"rb_confirmed_remaining", [] { return (long long)psx_netplay_rb_confirmed_remaining(); },
       0},
      {"rb_episode_count", [] { return (long long)psx_netplay_rb_episode_count(); }, 0},
      {"rb_take_replay_ticks", [] { return (long long)psx_netplay_rb_take_replay_ticks(); }, 0},
      {"rb_replay_ticks_total", [] { return (long long)psx_netplay_rb_replay_ticks_total(); }, 0},
      {"rb_phase", [] { return (long long)psx_netplay_rb_phase(); }, 0},
      {"rb_snap_count", [] { return (long long)psx_netplay_rb_snap_count(); }, 0},
      {"rb_sticky_bb_pc", [] { return (long long)psx_netplay_rb_sticky_bb_pc(); }, 0},
      {"rb_rtt_estimate_ms", [] { return (long long)psx_netplay_rb_rtt_estimate_ms(); }, 0},
      // Input scheduling.
      {"sched_pre_admit", [] { return (long long)np_sched_pre_admit(5); }, 0},
      {"sched_real_delay_enabled", [] { return (long long)np_sched_real_delay_enabled(); }, 1},
      {"sched_wire_for_sim", [] { return (long long)np_sched_wire_for_sim(0xFFFFFFF0u); },
       0xFFFFFFF0ll},
      {"sched_on_remote_miss",
       [] { return (long long)np_sched_on_remote_miss(1, 0, 2, 0, 0, nullptr); }, 1},
      // Lobby.
      {"lobby_connected", [] { return (long long)psx_lobby_connected(); }, 0},
      {"lobby_connecting", [] { return (long long)psx_lobby_connecting(); }, 0},
      {"lobby_list_count", [] { return (long long)psx_lobby_list_count(); }, 0},
      {"lobby_list_get", [] { return (long long)psx_lobby_list_get(0, nullptr, 0); }, 0},
      {"lobby_in_lobby", [] { return (long long)psx_lobby_in_lobby(); }, 0},
      {"lobby_is_host", [] { return (long long)psx_lobby_is_host(); }, 0},
      {"lobby_member_count", [] { return (long long)psx_lobby_member_count(); }, 0},
      {"lobby_member_get", [] { return (long long)psx_lobby_member_get(0, nullptr, 0); }, 0},
      {"lobby_member_is_host", [] { return (long long)psx_lobby_member_is_host(0); }, 0},
      {"lobby_poll_signal", [] { return (long long)psx_lobby_poll_signal(nullptr, 0); }, 0},
      {"lobby_local_ready", [] { return (long long)psx_lobby_local_ready(); }, 0},
      {"lobby_all_ready", [] { return (long long)psx_lobby_all_ready(); }, 0},
      {"lobby_launch_pending", [] { return (long long)psx_lobby_launch_pending(); }, 0},
      {"lobby_connect", [] { return (long long)psx_lobby_connect(psx_lobby_default_url()); }, -1},
      {"lobby_create", [] { return (long long)psx_lobby_create("room"); }, -1},
      {"lobby_join", [] { return (long long)psx_lobby_join("room"); }, -1},
      {"lobby_leave", [] { return (long long)psx_lobby_leave(); }, -1},
      {"lobby_kick", [] { return (long long)psx_lobby_kick("p"); }, -1},
      {"lobby_move_member", [] { return (long long)psx_lobby_move_member("p", 1); }, -1},
      {"lobby_set_match_caps", [] { return (long long)psx_lobby_set_match_caps(nullptr); }, -1},
      {"lobby_member_latency_ms", [] { return (long long)psx_lobby_member_latency_ms(0); }, -1},
      {"lobby_send_signal", [] { return (long long)psx_lobby_send_signal("p", "x"); }, -1},
      {"lobby_request_turn_credentials",
       [] { return (long long)psx_lobby_request_turn_credentials(); }, -1},
      {"lobby_set_ready", [] { return (long long)psx_lobby_set_ready(1); }, -1},
      {"lobby_request_start", [] { return (long long)psx_lobby_request_start(); }, -1},
  };
  // A failing row does not stop the loop, and its name is printed, so one run lists every answer
  // that differs.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_EQ(pc, 0x1234u) << "no recovery address is supplied";
}

// Callers may use these texts and records without a null check: where there is nothing to report,
// the text is empty and the record is zeroed, but the pointer is still valid.
TEST(NetplayOff, FixedTextsAndRecords) {
  struct Text {
    const char* name;
    const char* value;
    const char* expected;
  };
  const Text texts[] = {
      {"transport_name", psx_netplay_transport_name(), "none"},
      {"lobby_game_version", psx_lobby_game_version(), "dev"},
      {"sched_admit_stall_tag", np_sched_admit_stall_tag(), ""},
      {"lobby_display_name", psx_lobby_display_name(), ""},
      {"lobby_player_id", psx_lobby_player_id(), ""},
      {"lobby_disc_fp", psx_lobby_disc_fp(), ""},
      {"lobby_host_player_id", psx_lobby_host_player_id(), ""},
      {"diag_arch", g_np_diag_arch, "off"},
  };
  for (const Text& t : texts) {
    // A null text ends the test here, so it is reported as null and not as an ordinary mismatch
    // with the expected text.
    ASSERT_NE(t.value, nullptr) << t.name;
    EXPECT_STREQ(t.value, t.expected) << t.name;
  }

  // Compares raw bytes, padding included. Since sizeof follows the record type, a field added to
  // one of these records is covered without a change here. A null pointer returns false and so
  // fails the expectation instead of being read.
  auto all_zero = [](const void* p, size_t n) {
    if (!p) return false;
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
      if (b[i]) return false;
    return true;
  };
  EXPECT_TRUE(all_zero(psx_lobby_join_info(), sizeof(PsxLobbyJoinInfo)));
  EXPECT_TRUE(all_zero(psx_lobby_match_caps(), sizeof(PsxLobbyMatchCaps)));
  EXPECT_TRUE(all_zero(psx_lobby_turn_credentials(), sizeof(PsxLobbyTurnCredentials)));
  EXPECT_TRUE(all_zero(psx_lobby_bios_offer(), sizeof(PsxLobbyBiosOffer)));
}

// The size counts the terminator. "off" needs 4 bytes; with 3 the text is cut to "of", with 1 only
// the terminator fits, and with 0 the buffer may not be touched.
TEST(NetplayOff, TextBuffersAreBoundedAndTerminated) {
  struct Case {
    size_t size;
    const char* expected;  // null: buffer untouched
  };
  const Case cases[] = {{16, "off"}, {4, "off"}, {3, "of"}, {1, ""}, {0, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char admit[16];
    char diag[16];
    std::memset(admit, '#', sizeof(admit));
    std::memset(diag, '#', sizeof(diag));
    // These start with values other than 0 because the calls must clear them whatever the size of
    // the text buffer, even in the row where that size is 0.
    uint32_t tick = 77, a = 1, b = 2;
    int lead = 9;
    psx_netplay_admit_wait_info(admit, c.size, &tick, &lead);
    // The return value stays 0 whether the text fits, is cut or is not written, so it cannot be
    // used as a length.
    EXPECT_EQ(psx_netplay_diag_snapshot(diag, c.size, &a, &b), 0);
    EXPECT_EQ(tick, 0u);
    EXPECT_EQ(lead, 0);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    if (c.expected) {
      EXPECT_STREQ(admit, c.expected);
      EXPECT_STREQ(diag, c.expected);
    } else {
      // With size 0 there may be no terminator either, so the fill character has to survive in the
      // first byte.
      EXPECT_EQ(admit[0], '#');
      EXPECT_EQ(diag[0], '#');
    }
  }
  // Null buffers and outputs are allowed.
  psx_netplay_admit_wait_info(nullptr, 8, nullptr, nullptr);
  // A null buffer is paired with a size of 8, so the size alone must not lead to a write.
  EXPECT_EQ(psx_netplay_diag_snapshot(nullptr, 8, nullptr, nullptr), 0);

  // The call returns 0 and still fills its output. On this console's pads a pressed button is a 0
  // bit, so 0xFFFF means that nothing is held; starting from 0 makes the write visible.
  uint16_t buttons = 0;
  EXPECT_EQ(psx_netplay_live_pad_buttons(&buttons), 0);
  EXPECT_EQ(buttons, 0xFFFF);
  EXPECT_EQ(psx_netplay_live_pad_buttons(nullptr), 0);

  const char* reason = nullptr;
  // The reason is optional: the table in FixedAnswers passes null for it and gets the same 1.
  EXPECT_EQ(np_sched_on_remote_miss(3, 1, 2, 0, 0, &reason), 1);
  EXPECT_STREQ(reason, "stub");
}

// Unlike the texts above, this name is never cut. "openbios" has 8 letters and needs 9 bytes, so
// size 9 succeeds, while size 8 gives -1 and leaves the buffer alone.
TEST(NetplayOff, SessionBiosName) {
  struct Case {
    size_t size;
    int rc;
    const char* expected;  // null: untouched
  };
  const Case cases[] = {{64, 0, "openbios"}, {9, 0, "openbios"}, {8, -1, nullptr},
                        {0, -1, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char buf[64];
    // The fill shows that a refused call wrote nothing, not even a terminator.
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(psx_lobby_settle_session_bios(buf, c.size), c.rc);
    if (c.expected)
      EXPECT_STREQ(buf, c.expected);
    else
      EXPECT_EQ(buf[0], '#');
  }
  EXPECT_EQ(psx_lobby_settle_session_bios(nullptr, 64), -1);
}

// Uses the clearing fixture because the first checks expect the built-in address, which a
// PSX_NET_LOBBY_URL set in the shell would replace.
TEST_F(NetplayEnv, LobbyAddress) {
  // Copied into a string so that the later checks do not depend on storage that changing the
  // variable might affect.
  const std::string def = psx_lobby_default_url();
  EXPECT_EQ(def, kLobbyDefaultUrl);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test; the next check compares the last five characters.
  EXPECT_EQ(def.rfind("ws://", 0), 0u);
  EXPECT_EQ(def.substr(def.size() - 5), ":8765");
  {
    // The override is handed out as written, including a scheme and a port that differ from the
    // default.
    ScopedEnv url("PSX_NET_LOBBY_URL", "wss://lobby.example:443");
    EXPECT_STREQ(psx_lobby_default_url(), "wss://lobby.example:443");
  }
  {
    // Empty is treated like unset and gives the built-in address, not an empty one.
    ScopedEnv url("PSX_NET_LOBBY_URL", "");
    EXPECT_STREQ(psx_lobby_default_url(), kLobbyDefaultUrl);
  }
}

TEST(NetplayOff, PresentDigestCopyZeroesPc) {
  // Fields lie on both sides of pc, so clearing too many bytes around it would damage gpr, hi or
  // lo and be caught below.
  struct FakeCpu {
    uint32_t gpr[32];
    uint32_t pc;
    uint32_t hi, lo;
  };
  FakeCpu src{};
  // The registers get 1, 4, 7 and so on up to 94: no two are equal and none is 0, so a swapped or
  // skipped register shows.
  for (uint32_t i = 0; i < 32; ++i) src.gpr[i] = i * 3 + 1;
  src.pc = 0x80010000;
  src.hi = 5;
  src.lo = 6;
  FakeCpu dst{};
  // With 0xEE in each byte, a pc of 0 afterwards must have been written by the call, not left over
  // from the initialisation.
  std::memset(&dst, 0xEE, sizeof(dst));
  psx_netplay_rb_cpu_for_present_digest(&dst, &src);
  EXPECT_EQ(dst.pc, 0u);
  // The pc is cleared in the copy only; the source must keep its own.
  EXPECT_EQ(src.pc, 0x80010000u);
  EXPECT_EQ(std::memcmp(dst.gpr, src.gpr, sizeof(src.gpr)), 0);
  EXPECT_EQ(dst.hi, 5u);
  EXPECT_EQ(dst.lo, 6u);

  // With either pointer null the call does nothing, so a destination without a source keeps its pc
  // of 7. The casts give the null pointers the FakeCpu type that a bare nullptr lacks.
  FakeCpu untouched{};
  untouched.pc = 7;
  psx_netplay_rb_cpu_for_present_digest(&untouched, static_cast<const FakeCpu*>(nullptr));
  psx_netplay_rb_cpu_for_present_digest(static_cast<FakeCpu*>(nullptr), &src);
  EXPECT_EQ(untouched.pc, 7u);
}
