// Module linkage, ready-made entry points and system names.
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include "tests/ddi/ddi_test_util.h"

namespace {

// Installs and removes a small driver and checks how its operations are registered, alongside
// separate checks of the stock entry points and system names. The fixture chains linkage_ to drv_
// and drv_ to ops_, and mod_install publishes ops_ under the current module name. mod_remove
// withdraws it unless a node of that driver is attached. The module name and the utsname overrides
// outlast a call, so the tests put them back.
int attach_stub(dev_info_t*, ddi_attach_cmd_t) { return DDI_SUCCESS; }

class ModuleTest : public testing::Test {
 protected:
  void SetUp() override {
    ops_.devo_rev = DEVO_REV;
    ops_.devo_attach = attach_stub;
    drv_ = modldrv{&mod_driverops, "test driver", &ops_};
    linkage_ = modlinkage{MODREV_1, {&drv_, nullptr, nullptr, nullptr}};
    plat::set_module_name("ddimod");
  }
  // The nodes go first, since one still attached would make mod_remove refuse. The linkage must be
  // removed while the fixture's members exist, because the registration points at ops_. For a test
  // that has already removed it, the call just returns an error that is ignored.
  void TearDown() override {
    plat::node_destroy(node_);
    mod_remove(&linkage_);
    plat::set_module_name(nullptr);
  }

  dev_ops ops_{};
  modldrv drv_{};
  modlinkage linkage_{};
  dev_info_t* node_ = nullptr;
};

// The second install is refused and leaves the first in force. The last install is left for
// TearDown to undo.
TEST_F(ModuleTest, InstallRegistersTheOpsOnceUnderTheModuleName) {
  EXPECT_EQ(plat::module_dev_ops("ddimod"), nullptr);
  ASSERT_EQ(mod_install(&linkage_), 0);
  EXPECT_EQ(plat::module_dev_ops("ddimod"), &ops_);
  EXPECT_EQ(mod_install(&linkage_), EEXIST);
  ASSERT_EQ(mod_remove(&linkage_), 0);
  EXPECT_EQ(plat::module_dev_ops("ddimod"), nullptr);
  EXPECT_EQ(mod_remove(&linkage_), EINVAL) << "not installed";
  EXPECT_EQ(mod_install(&linkage_), 0) << "a module may load again";
}

// A null module name falls back to the built-in default, which replaces the name given in SetUp.
TEST_F(ModuleTest, DefaultNameIsTheDriversName) {
  plat::set_module_name(nullptr);
  ASSERT_EQ(mod_install(&linkage_), 0);
  EXPECT_EQ(plat::module_dev_ops("Mirvane"), &ops_);
}

// Each linkage has a single defect: a revision one too high, no module at all, or a driver without
// operations.
TEST_F(ModuleTest, BadLinkagesAreRefused) {
  modlinkage wrong_rev{MODREV_1 + 1, {&drv_, nullptr, nullptr, nullptr}};
  modlinkage empty{MODREV_1, {nullptr, nullptr, nullptr, nullptr}};
  modldrv no_ops{&mod_driverops, "x", nullptr};
  modlinkage without_ops{MODREV_1, {&no_ops, nullptr, nullptr, nullptr}};
  for (modlinkage* l : {&wrong_rev, &empty, &without_ops}) EXPECT_EQ(mod_install(l), EINVAL);
  EXPECT_EQ(mod_install(nullptr), EINVAL);
}

// Both children are attached at the first attempt. Detaching only the "ddimod" one is enough for
// removal to succeed, so the check goes by driver name and not by whether the tree has attached
// nodes.
TEST_F(ModuleTest, RemoveIsRefusedWhileANodeOfTheDriverIsAttached) {
  ASSERT_EQ(mod_install(&linkage_), 0);
  node_ = plat::node_create(nullptr, "scsi", 0);
  dev_info_t* ours = plat::node_create(node_, "tape", 2, "ddimod");
  dev_info_t* foreign = plat::node_create(node_, "disk", 0, "otherdrv");
  plat::node_set_attached(foreign, true);
  plat::node_set_attached(ours, true);
  EXPECT_EQ(mod_remove(&linkage_), EBUSY);
  EXPECT_EQ(plat::module_dev_ops("ddimod"), &ops_);
  plat::node_set_attached(ours, false);
  EXPECT_EQ(mod_remove(&linkage_), 0) << "another driver's attached node does not count";
}

// mod_info returns nonzero on success and 0 on failure, the reverse of mod_install and mod_remove.
TEST_F(ModuleTest, InfoDescribesTheModule) {
  ASSERT_EQ(mod_install(&linkage_), 0);
  modinfo mi{};
  EXPECT_NE(mod_info(&linkage_, &mi), 0);
  EXPECT_STREQ(mi.mi_name, "ddimod");
  EXPECT_STREQ(mi.mi_linkinfo, "test driver");
  EXPECT_NE(mi.mi_loadpoint, 0u);
  EXPECT_EQ(mod_info(&linkage_, nullptr), 0);
}

TEST(EntryPointTest, NulldevSucceedsNodevRefuses) {
  EXPECT_EQ(nulldev(), 0);
  EXPECT_EQ(nodev(), ENXIO);
}

TEST(UtsnameTest, NamesComeFromUnameAndReleaseAndVersionCanBeSet) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  const ddi_utsname_t* n = ddi_get_utsname();
  EXPECT_STREQ(n->sysname, u.sysname);
  EXPECT_STREQ(n->nodename, u.nodename);
  EXPECT_STREQ(n->machine, u.machine);
  EXPECT_STREQ(n->release, u.release);
  plat::set_utsname_override("5.11", "11.4");
  EXPECT_STREQ(ddi_get_utsname()->release, "5.11");
  EXPECT_STREQ(ddi_get_utsname()->version, "11.4");
  EXPECT_STREQ(ddi_get_utsname()->sysname, u.sysname);
  const std::string huge(400, 'r');
  // Each override stands alone: the null version drops the earlier "11.4" and shows the real one
  // again, while the 400-character release is cut to fit its field with a terminator.
  plat::set_utsname_override(huge.c_str(), nullptr);
  EXPECT_EQ(std::strlen(ddi_get_utsname()->release), sizeof(ddi_utsname_t::release) - 1);
  EXPECT_STREQ(ddi_get_utsname()->version, u.version);
  // Restores the real names for whatever runs later in the process.
  plat::set_utsname_override(nullptr, nullptr);
  EXPECT_STREQ(ddi_get_utsname()->release, u.release);
}

}  // namespace
