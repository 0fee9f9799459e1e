// The device-tree snapshot: the system's names and the attached nodes with
// their minor nodes, read back as written; malformed snapshots refused with
// the line; the device-information library over a snapshot under the root.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ddi/ddi_host.h"
#include "platform/devinfo/devinfo.h"
#include "platform/devinfo/libdevinfo.h"
#include "tools/labkit/temp_dir.h"

namespace {

// The snapshot file of a test, in a directory of its own.
struct SnapshotFile {
  // Declared before path because members are initialised in declaration order, and path is built
  // from dir.path().
  labkit::TempDir dir{"mirvane-devinfo"};
  const std::string path = dir.path() + "/snapshot";
};

// The tree built here is pci@0, isp@0 below it, then Mirvane@3 and Mirvane@4 side by side. Leaving
// instance 4 unattached gives the snapshot something to filter out, so driver_nodes must find one
// Mirvane node and not two.
TEST(Devinfo, SnapshotOfAttachedNodesReadsBackAsWritten) {
  dev_info_t* pci = plat::node_create(plat::node_root(), "pci", 0);
  dev_info_t* hba = plat::node_create(pci, "isp", 0, "isp");
  dev_info_t* tape = plat::node_create(hba, "Mirvane", 3, "Mirvane");
  dev_info_t* other = plat::node_create(hba, "Mirvane", 4, "Mirvane");  // never attached
  ASSERT_EQ(ddi_create_minor_node(tape, "st", S_IFCHR_K, 0x31, DDI_NT_TAPE, 0), DDI_SUCCESS);
  ASSERT_EQ(ddi_create_minor_node(tape, "stn", S_IFCHR_K, 0x35, DDI_NT_TAPE, 0), DDI_SUCCESS);
  // Only isp and the tape node are marked. pci is not marked here, yet its component still has to
  // appear in the paths and parents of the nodes below it.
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
  // Destroying pci after the snapshot has been read back means the expectations below rest on the
  // file's contents alone, not on live nodes. It also keeps this test's nodes out of the way if a
  // later assertion returns early.
  plat::node_destroy(pci);

  EXPECT_EQ(back.system.release, ddi_get_utsname()->release);
  EXPECT_EQ(back.system.machine, ddi_get_utsname()->machine);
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
      {"system\tSunOS\thost\t5.11\n", ":1: a system line has 6 fields"},
  };
  const SnapshotFile tmp;
  const std::string& file = tmp.path;
  // One file serves all cases. Opening the stream truncates the previous text, and the temporary
  // stream is destroyed at the end of its statement, so the new text is flushed before
  // read_snapshot opens the file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    { std::ofstream(file, std::ios::binary) << c.text; }
    devinfo::Snapshot out;
    std::string error;
    EXPECT_FALSE(devinfo::read_snapshot(file, &out, &error));
    EXPECT_EQ(error, file + c.error);
  }
}

// The library's walk: a driver's nodes in tree order, their parents (the
// adapter), instances, paths and minor nodes; a subtree; no snapshot.
TEST(Devinfo, LibraryWalksTheSnapshotUnderTheRoot) {
  const labkit::TempDir dir{"mirvane-devinfo-root"};
  const std::filesystem::path root = dir.path();
  // An ofstream does not create missing directories, so var/run has to exist before the snapshot
  // is written.
  std::filesystem::create_directories(root / "var/run");
  {
    // Minor lines belong to the node line before them, so st and stn both go to Mirvane@0 and the
    // other two Mirvane nodes have none. The last node lies under /pseudo@0 by its path but names
    // "/" as its parent, and no pseudo node is listed.
    std::ofstream(root / "var/run/mirvaned.devinfo", std::ios::binary)
        << "system\tSunOS\thost\t5.11\tv1\ti86pc\n"
           "node\t/pci@0\tpci\tpci\t0\t/\n"
           "node\t/pci@0/isp@0\tisp\tisp\t0\t/pci@0\n"
           "node\t/pci@0/isp@0/Mirvane@0\tMirvane\tMirvane\t0\t/pci@0/isp@0\n"
           "minor\tst\t0\tddi_byte:tape\nminor\tstn\t4\tddi_byte:tape\n"
           "node\t/pci@0/qus@1\tqus\tqus\t1\t/pci@0\n"
           "node\t/pci@0/qus@1/Mirvane@3\tMirvane\tMirvane\t3\t/pci@0/qus@1\n"
           "node\t/pseudo@0/Mirvane@16383\tMirvane\tMirvane\t16383\t/\n";
  }
  // The root is given with a trailing slash on purpose of form: di_init must still find
  // var/run/mirvaned.devinfo below it.
  setenv("MIRVANE_ROOT", (root.string() + "/").c_str(), 1);
  di_node_t top = di_init("/", DINFOCPYALL);
  ASSERT_NE(top, DI_NODE_NIL);
  struct Seen {
    int instance;
    std::string path, parent_driver;
    int parent_instance, minors;
  };
  std::vector<Seen> seen;
  for (di_node_t n = di_drv_first_node("Mirvane", top); n != DI_NODE_NIL; n = di_drv_next_node(n)) {
    char* path = di_devfs_path(n);
    int minors = 0;
    // Passing DI_MINOR_NIL asks for the first minor node; after that the previous one is passed to
    // get its successor.
    for (di_minor_t m = di_minor_next(n, DI_MINOR_NIL); m != DI_MINOR_NIL; m = di_minor_next(n, m))
      ++minors;
    di_node_t parent = di_parent_node(n);
    // The path is copied into a std::string here, so it outlives di_devfs_path_free on the next
    // line.
    seen.push_back({di_instance(n), path, di_driver_name(parent), di_instance(parent), minors});
    di_devfs_path_free(path);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/pci@0/isp@0/Mirvane@0");
  EXPECT_EQ(seen[0].parent_driver, "isp");
  EXPECT_EQ(seen[0].minors, 2);
  EXPECT_EQ(seen[1].instance, 3);
  EXPECT_EQ(seen[1].parent_driver, "qus");
  EXPECT_EQ(seen[1].parent_instance, 1);
  EXPECT_EQ(seen[1].minors, 0);
  EXPECT_EQ(seen[2].instance, 16383);
  // The parent comes from the node's parent field, "/", and not from its path. The root answers
  // with the driver name rootnex.
  EXPECT_EQ(seen[2].parent_driver, "rootnex");
  // Three steps up from Mirvane@0 go through isp@0 and pci@0 to the root; one step up from pci@0
  // gets there too. Both must give the same handle.
  EXPECT_EQ(di_parent_node(di_parent_node(di_parent_node(di_drv_first_node("Mirvane", top)))),
            di_parent_node(di_drv_first_node("pci", top)));
  di_fini(top);

  // A walk started at a subtree must stay in it: Mirvane@3 is found, but Mirvane@16383, which
  // follows it in the file, is not.
  di_node_t sub = di_init("/pci@0/qus@1", DINFOCPYALL);
  ASSERT_NE(sub, DI_NODE_NIL);
  di_node_t only = di_drv_first_node("Mirvane", sub);
  ASSERT_NE(only, DI_NODE_NIL);
  EXPECT_EQ(di_instance(only), 3);
  EXPECT_EQ(di_drv_next_node(only), DI_NODE_NIL);
  di_fini(sub);
  // Cleared so that the value checked afterwards can only come from this di_init. A path not in
  // the snapshot gives EINVAL, while a missing snapshot gives ENOENT below.
  errno = 0;
  EXPECT_EQ(di_init("/pci@7", DINFOCPYALL), DI_NODE_NIL);
  EXPECT_EQ(errno, EINVAL);

  // Earlier di_init calls succeeded with this file, so the failure that follows shows that the
  // snapshot is looked up again at each di_init.
  std::filesystem::remove(root / "var/run/mirvaned.devinfo");
  errno = 0;
  EXPECT_EQ(di_init("/", DINFOCPYALL), DI_NODE_NIL);
  EXPECT_EQ(errno, ENOENT);
  // The variable is process-wide, and the directory it names goes away with dir at the end of this
  // test.
  unsetenv("MIRVANE_ROOT");
}

}  // namespace
