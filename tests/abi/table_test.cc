// The command table, the node gate table and the tape-operation names, row
// by row.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "src/abi/ioc_table.h"

namespace {

std::span<const ioc_row> commands() { return std::span(KOV_ioc_list).first(KOV_IOC_COMMANDS); }

// The group byte a row's gate group stands for.
uint8_t group_byte(gate_group g) {
  if (g == gate_group::uscsi) return ioc_group(USCSICMD);
  return static_cast<uint8_t>(GATE_GROUP_LETTERS[static_cast<int>(g)]);
}

TEST(DecodeTest, FieldsOfACode) {
  struct Case {
    uint32_t code;
    bool in, out, none;
    uint8_t size, group, number;
  } cases[] = {
      {0xc0055306, true, true, false, 5, 'S', 6},        // IOC_LOG_SENSE_PAGE: 1029 bytes
      {0x40f45801, false, true, false, 0xf4, 'X', 1},    // IOC_CONTROL_INFO
      {0x80b8580d, true, false, false, 0xb8, 'X', 0xd},  // IOC_GET_ZUL
      {0x20005303, false, false, true, 0, 'S', 3},       // IOC_TEST_UNIT_READY
      {0x6d01, false, false, false, 0, 'm', 1},          // MTIOCTOP
      {0x04c9, false, false, false, 0, 0x04, 0xc9},      // USCSICMD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    EXPECT_EQ(ioc_dir_in(c.code), c.in);
    EXPECT_EQ(ioc_dir_out(c.code), c.out);
    EXPECT_EQ(ioc_no_data(c.code), c.none);
    EXPECT_EQ(ioc_has_record(c.code), c.in || c.out);
    EXPECT_EQ(ioc_size_byte(c.code), c.size);
    EXPECT_EQ(ioc_group(c.code), c.group);
    EXPECT_EQ(ioc_number(c.code), c.number);
  }
}

// Every row: the code decodes to the row's group, its number, a size byte
// of its record and the directions its copies follow.
TEST(CommandTableTest, EveryRowDecodesToItsGroupNumberSizeAndDirection) {
  for (size_t i = 0; i < commands().size(); i++) {
    const ioc_row& r = KOV_ioc_list[i];
    SCOPED_TRACE(testing::Message() << "row " << i << " " << r.name);
    EXPECT_EQ(ioc_index(r.code), i) << "the row is found at its own index";
    ASSERT_NE(r.group, gate_group::none);
    EXPECT_EQ(ioc_group(r.code), group_byte(r.group));
    EXPECT_EQ(ioc_number(r.code), r.code & 0xFF);

    if (ioc_no_data(r.code)) {
      EXPECT_FALSE(ioc_has_record(r.code));
      EXPECT_EQ(ioc_size_byte(r.code), 0);
      EXPECT_EQ(r.rec_lp64, 0);
      EXPECT_EQ(r.rec_ilp32, 0);
    } else if (!ioc_has_record(r.code)) {
      // A platform code: no size, and its handler copies the record.
      EXPECT_EQ(r.code >> 16, 0u);
      EXPECT_NE(r.copy & COPY_BY_CASE, 0);
      EXPECT_GT(r.rec_ilp32, 0);
    } else {
      const uint16_t rec = ioc_row_is_ilp32(r) ? r.rec_ilp32 : r.rec_lp64;
      EXPECT_EQ(ioc_size_byte(r.code), rec % 256);
    }
    // The entry copies in for either direction bit and back for "out",
    // but for the pass-through, which copies its record back itself.
    EXPECT_EQ(r.copy_in != 0, ioc_has_record(r.code));
    EXPECT_EQ(r.copy_out != 0, ioc_dir_out(r.code) && r.handler != ioc_handler::passthru);
  }
}

TEST(CommandTableTest, NoTwoRowsShareACode) {
  std::map<uint32_t, std::string> seen;
  for (const ioc_row& r : commands()) {
    const auto [it, fresh] = seen.emplace(r.code, r.name);
    EXPECT_TRUE(fresh) << r.name << " has the code of " << it->second;
  }
  EXPECT_EQ(seen.size(), 160u);
}

// The 20 _32 rows and the four inventory rows named ...32 are the codes an
// ILP32 caller sends: their size bytes are the ILP32 record sizes, each has
// an LP64 twin served by the same handler with the same needs.
TEST(CommandTableTest, Ilp32RowsCarryTheIlp32Sizes) {
  std::set<std::string> ilp32_rows;
  for (const ioc_row& r : commands()) {
    if (!ioc_row_is_ilp32(r)) continue;
    SCOPED_TRACE(r.name);
    ilp32_rows.insert(r.name);
    EXPECT_EQ(ioc_size_byte(r.code), r.rec_ilp32 % 256);
    const ioc_row* twin = nullptr;
    for (const ioc_row& t : commands()) {
      if (!ioc_row_is_ilp32(t) && (t.code & 0xFF00FFFF) == (r.code & 0xFF00FFFF)) twin = &t;
    }
    ASSERT_NE(twin, nullptr);
    EXPECT_NE(twin->code, r.code);
    EXPECT_EQ(ioc_size_byte(twin->code), twin->rec_lp64 % 256);
    EXPECT_EQ(twin->handler, r.handler);
    EXPECT_EQ(twin->needs, r.needs);
    EXPECT_EQ(twin->group, r.group);
    if (r.handler != ioc_handler::prav_enh_library_inventory) {
      // Laid out by the caller's model, not the code: both rows carry the
      // same pair of layouts.
      EXPECT_EQ(twin->rec_lp64, r.rec_lp64);
      EXPECT_EQ(twin->rec_ilp32, r.rec_ilp32);
    }
  }
  EXPECT_EQ(ilp32_rows.size(), 24u);
  // The _32 rows stand together in the table.
  for (size_t i = 81; i <= 100; i++) EXPECT_TRUE(ioc_row_is_ilp32(KOV_ioc_list[i])) << i;
}

// A record that holds a user address has a layout of its own for an ILP32
// caller, except the enhanced inventory, which its code lays out.
TEST(CommandTableTest, RecordsWithAddressesHaveTwoLayouts) {
  for (const ioc_row& r : commands()) {
    if ((r.copy & COPY_AT_POINTER) == 0) continue;
    SCOPED_TRACE(r.name);
    if (r.handler == ioc_handler::prav_enh_library_inventory) {
      EXPECT_EQ(r.rec_lp64, r.rec_ilp32);
    } else {
      EXPECT_LT(r.rec_ilp32, r.rec_lp64);
    }
  }
}

// Rows served by one handler ask the same of their callers.
TEST(CommandTableTest, RowsOfOneHandlerHaveTheSameNeeds) {
  std::map<ioc_handler, const ioc_row*> first;
  for (const ioc_row& r : commands()) {
    const auto [it, fresh] = first.emplace(r.handler, &r);
    if (!fresh) {
      EXPECT_EQ(r.needs, it->second->needs) << r.name << " and " << it->second->name;
    }
  }
  EXPECT_EQ(first.size(), IOC_HANDLER_COUNT - 1) << "every handler serves a row";
}

TEST(CommandTableTest, LargeRecordsCopiedWholeByTheEntry) {
  const std::map<std::string, std::pair<uint16_t, uint16_t>> whole = {
      {"IOC_LOG_SENSE_PAGE", {1029, 1029}},
      {"SIOC_LOG_SENSE10_PAGE", {1032, 1032}},
      {"QUERY_PARTITION", {546, 546}},
      {"CREATE_PARTITION", {546, 0}},
      {"STIOC_PERSISTENT_RESERVE_IN", {1136, 1136}},
      {"PRAV_DDIOC_LOG_SENSE", {1036, 1036}},
  };
  for (const ioc_row& r : commands()) {
    SCOPED_TRACE(r.name);
    const auto it = whole.find(r.name);
    if (it != whole.end()) {
      EXPECT_EQ(r.copy_in, it->second.first);
      EXPECT_EQ(r.copy_out, it->second.second);
      EXPECT_EQ(r.rec_lp64, it->second.first) << "the whole record";
    } else {
      EXPECT_LE(r.copy_in, 255);
      EXPECT_LE(r.copy_out, 255);
    }
  }
}

TEST(CommandTableTest, SearchOrderAndEnd) {
  const struct {
    uint32_t code;
    size_t index;
  } rows[] = {{IOC_INQUIRY, 0},          {MTIOCTOP, 15},
              {STIOC_TAPE_OP, 16},       {USCSICMD, 41},
              {SIOC_PASSTHRU_COMMAND, 42}, {STIOC_PERSISTENT_RESERVE_IN, 61},
              {IOC_ENH_LOG_SENSE_PAGE, 80}, {STIOC_TAPE_OP_32, 81},
              {SIOC_PASSTHRU_COMMAND_32, 100}, {PRAV_DDIOC_INQUIRY, 101},
              {SJIRJC, 123},             {MTDEVICE, 135},
              {STIOC_READ_BLKLIM, 159}};
  for (const auto& r : rows) EXPECT_EQ(ioc_index(r.code), r.index) << KOV_ioc_list[r.index].name;
  EXPECT_STREQ(KOV_IOC_END.name, "? Command not found.");
  EXPECT_EQ(KOV_IOC_END.code, 0u);
  EXPECT_EQ(ioc_index(0), KOV_IOC_COMMANDS) << "0 never matches the end row";
  EXPECT_EQ(ioc_index(0xc0cc541a), KOV_IOC_COMMANDS) << "the ILP32 form of a command without a _32 row";
  EXPECT_EQ(ioc_index(0xc010531a), KOV_IOC_COMMANDS);
}

// What decisions of access the rows carry, read back through the codes.
TEST(CommandTableTest, PrivilegeAndWriteNeeds) {
  auto needs = [](uint32_t code) { return KOV_ioc_list[ioc_index(code)].needs; };
  for (uint32_t code : {IOC_ENABLE_PATH, IOC_DISABLE_PATH, USCSICMD, SIOC_PASSTHRU_COMMAND,
                        SIOC_PASSTHRU_COMMAND_32, IOC_SET_INST_INFO_32,
                        IOC_SET_HBA_INFO, IOC_KOV_SETPARM, IOC_SCSI_RESET, IOC_CLEAR_RESERVE,
                        PRAV_DDIOC_CLEAR_RESERVE_KEY, PRAV_DDIOC_PREEMP_ABORT}) {
    EXPECT_NE(needs(code) & NEED_PRIV, 0) << std::hex << code;
  }
  for (uint32_t code : {IOC_GET_ZUL, IOC_GET_DUMP, IOC_GET_DUMP_32, IOC_DUMP_ENABLE,
                        IOC_DUMP_DISABLE, IOC_ZUL_ENABLE, IOC_ZUL_DISABLE}) {
    EXPECT_EQ(needs(code), NEED_PRIV | NEED_DAEMON_NODE) << std::hex << code;
  }
  for (uint32_t code : {PRAV_DDIOC_QUERY_PRKEY}) {
    EXPECT_EQ(needs(code), NEED_PRIV_PSEUDO) << std::hex << code;
  }
  for (uint32_t code : {IOC_WRITE_BUFFER, STIOC_PERSISTENT_RESERVE_OUT, IOC_KOV_TRC, IOC_KOV_DTRACE,
                        IOC_GET_HBA_INFO}) {
    EXPECT_EQ(needs(code), NEED_PRIV_RECORD) << std::hex << code;
  }
  for (uint32_t code : {STIOC_SYNC_BUFFER, STIOCSYNC, STIOC_FORMAT_TAPE, CREATE_PARTITION}) {
    EXPECT_EQ(needs(code), NEED_WRITE) << std::hex << code;
  }
  for (uint32_t code : {MTIOCTOP, STIOC_TAPE_OP, STIOC_SET_PARM}) {
    EXPECT_EQ(needs(code), NEED_WRITE_RECORD) << std::hex << code;
  }
  // Queries stay open.
  for (uint32_t code : {IOC_INQUIRY, IOC_CONTROL_INFO, IOC_INST_COUNT, IOC_NEW_GET_INST_INFO,
                        MTIOCGET, STIOC_PERSISTENT_RESERVE_IN, SET_DATA_KEY, IOC_READ_BUFFER}) {
    EXPECT_EQ(needs(code), 0) << std::hex << code;
  }
}

// ---------------------------------------------------------------------------
// Node gate.
// ---------------------------------------------------------------------------

// The groups the gate lets through on an open node of `node`.
std::set<gate_group> accepted(gate_node node, bool is_smc) {
  std::set<gate_group> out;
  for (const gate_row& g : KOV_gate_list) {
    if (g.node != node || g.check != gate_check::group) continue;
    for (int i = 0; i < static_cast<int>(gate_group::none); i++) {
      const auto grp = static_cast<gate_group>(i);
      const uint16_t mask = g.groups | (is_smc ? g.groups_with_smc : 0);
      if ((mask & group_bit(grp)) != 0) out.insert(grp);
    }
  }
  return out;
}

TEST(GateTableTest, GroupsEachNodeAccepts) {
  using enum gate_group;
  EXPECT_EQ(accepted(gate_node::pseudo, false), (std::set{X, S, d}));
  EXPECT_EQ(accepted(gate_node::gateway, false), (std::set{S, C, d, l, j}));
  EXPECT_EQ(accepted(gate_node::changer, false), (std::set{S, C, d, l, j, uscsi}));
  EXPECT_EQ(accepted(gate_node::tape, false), (std::set{S, T, O, m, d, uscsi}));
  EXPECT_EQ(accepted(gate_node::tape, true), (std::set{S, T, O, m, C, j, d, l, X, uscsi}))
      << "a tape node of a unit with the changer function takes every group";
}

TEST(GateTableTest, EachNodeChecksFunctionThenStateThenGroup) {
  const struct {
    gate_node node;
    std::vector<std::pair<gate_check, int>> rows;
  } nodes[] = {
      {gate_node::pseudo, {{gate_check::group, EINVAL}}},
      {gate_node::gateway,
       {{gate_check::function, EIO}, {gate_check::node_open, EBADF}, {gate_check::group, EINVAL}}},
      {gate_node::changer,
       {{gate_check::function, EIO}, {gate_check::node_open, EBADF}, {gate_check::group, EINVAL}}},
      {gate_node::tape,
       {{gate_check::function, EIO}, {gate_check::node_open, EBADF}, {gate_check::group, EINVAL}}},
  };
  size_t next = 0;
  for (const auto& n : nodes) {
    for (const auto& [check, err] : n.rows) {
      ASSERT_LT(next, std::size(KOV_gate_list));
      const gate_row& g = KOV_gate_list[next++];
      EXPECT_EQ(g.node, n.node) << "row " << next - 1;
      EXPECT_EQ(g.check, check) << "row " << next - 1;
      EXPECT_EQ(g.error, err) << "row " << next - 1;
      if (check == gate_check::group) {
        EXPECT_NE(std::strstr(g.message, "type %c not supported for"), nullptr) << g.message;
      }
    }
  }
  EXPECT_EQ(next, std::size(KOV_gate_list));
}

// No row of the command table is refused by every node.
TEST(GateTableTest, EveryRowReachesSomeNode) {
  std::set<gate_group> any;
  for (gate_node n : {gate_node::pseudo, gate_node::gateway, gate_node::changer, gate_node::tape}) {
    for (bool smc : {false, true}) {
      for (gate_group g : accepted(n, smc)) any.insert(g);
    }
  }
  for (const ioc_row& r : commands()) EXPECT_EQ(any.count(r.group), 1u) << r.name;
}

// ---------------------------------------------------------------------------
// Tape operations.
// ---------------------------------------------------------------------------
TEST(TapeOpNamesTest, NamesByOperation) {
  const struct {
    uint64_t op;
    const char* name;
  } cases[] = {{0, "MTWEOF"},      {1, "MTFSF"},    {5, "MTREW"},
               {11, "MTNBSF"},     {14, "MTLOAD"},  {20, "STLOAD"},
               {21, "STUNLOAD"},   {15, "? Operator not found."},
               {19, "? Operator not found."},       {22, "? Operator not found."},
               {~0ull, "? Operator not found."}};
  for (const auto& c : cases) EXPECT_STREQ(KOV_mt_op_name(c.op), c.name) << c.op;
  // The search ends at the first row whose code is 0.
  const mt_op_row short_table[] = {{0, "ZERO", false}, {3, "THREE", false}, {0, "", false},
                                   {4, "FOUR", false}};
  EXPECT_STREQ(KOV_mt_op_name(3, short_table), "THREE");
  EXPECT_STREQ(KOV_mt_op_name(4, short_table), "? Operator not found.");
  EXPECT_STREQ(KOV_mt_op_name(0, short_table), "ZERO");
}

TEST(TapeOpNamesTest, OnlyWritingOperationsNeedAWritableNode) {
  std::set<std::string> writing;
  for (const mt_op_row& r : KOV_mt_op_list) {
    if (r.writes_medium) writing.insert(r.name);
  }
  EXPECT_EQ(writing, (std::set<std::string>{"MTWEOF", "MTERASE"}));
  EXPECT_EQ(std::size(KOV_mt_op_list), 18u) << "17 operations and the end row";
}

}  // namespace
