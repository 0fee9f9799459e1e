// The device-tree snapshot: the attached nodes with their minor nodes, read
// back as written; malformed snapshots refused with the line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ddi/ddi_host.h"
#include "platform/devinfo/devinfo.h"
#include "tools/labkit/temp_dir.h"

namespace {

// The snapshot file of a test, in a directory of its own.
struct SnapshotFile {
  labkit::TempDir dir{"mirvane-devinfo"};
  const std::string path = dir.path() + "/snapshot";
};

TEST(Devinfo, SnapshotOfAttachedNodesReadsBackAsWritten) {
  dev_info_t* pci = plat::node_create(plat::node_root(), "pci", 0);
  dev_info_t* hba = plat::node_create(pci, "isp", 0, "isp");
  dev_info_t* tape = plat::node_create(hba, "Mirvane", 3, "Mirvane");
  dev_info_t* other = plat::node_create(hba, "Mirvane", 4, "Mirvane");  // never attached
  ASSERT_EQ(ddi_create_minor_node(tape, "st", S_IFCHR_K, 0x31, DDI_NT_TAPE, 0), DDI_SUCCESS);
  ASSERT_EQ(ddi_create_minor_node(tape, "stn", S_IFCHR_K, 0x35, DDI_NT_TAPE, 0), DDI_SUCCESS);
  plat::node_set_attached(hba, true);
  plat::node_set_attached(tape, true);
  (void)other;

  const devinfo::Snapshot snap = devinfo::take_snapshot();
  const SnapshotFile tmp;
  const std::string& file = tmp.path;
  std::string error;
  ASSERT_TRUE(devinfo::write_snapshot(snap, file, &error)) << error;
  devinfo::Snapshot back;
  ASSERT_TRUE(devinfo::read_snapshot(file, &back, &error)) << error;
  plat::node_destroy(pci);

  const auto mine = back.driver_nodes("Mirvane");
  ASSERT_EQ(mine.size(), 1u) << "only attached nodes are in the snapshot";
  EXPECT_EQ(mine[0]->path, "/pci@0/isp@0/Mirvane@3");
  EXPECT_EQ(mine[0]->parent, "/pci@0/isp@0");
  EXPECT_EQ(mine[0]->instance, 3);
  ASSERT_EQ(mine[0]->minors.size(), 2u);
  EXPECT_EQ(mine[0]->minors[1].name, "stn");
  EXPECT_EQ(mine[0]->minors[1].minor, 0x35u);
  EXPECT_EQ(mine[0]->minors[1].node_type, DDI_NT_TAPE);
  ASSERT_EQ(back.driver_nodes("isp").size(), 1u);
  EXPECT_EQ(back.driver_nodes("isp")[0]->parent, "/pci@0");
}

TEST(Devinfo, MalformedSnapshotsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"minor\tst\t1\tddi_byte:tape\n", ":1: a minor line before any node"},
      {"node\t/a\ta\tMirvane\t0\t/\nminor\tst\t-1\tx\n", ":2: bad minor number \"-1\""},
      {"node\t/a\ta\tMirvane\tx\t/\n", ":1: bad instance \"x\""},
      {"node\t/a\ta\n", ":1: a node line has 6 fields"},
      {"leaf\tx\n", ":1: unknown line kind \"leaf\""},
  };
  const SnapshotFile tmp;
  const std::string& file = tmp.path;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    { std::ofstream(file, std::ios::binary) << c.text; }
    devinfo::Snapshot out;
    std::string error;
    EXPECT_FALSE(devinfo::read_snapshot(file, &out, &error));
    EXPECT_EQ(error, file + c.error);
  }
}

}  // namespace
