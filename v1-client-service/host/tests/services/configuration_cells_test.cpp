/*
 * Checks how configuration cells, addressed by a selector-or-data flag and an index, reach the
 * configuration store, and how the credentials directory is reported as absent or not. Both tests
 * work on a temporary machine's file tree, which they change between calls to produce the states
 * they need.
 */
#include "configuration_cells.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/fixtures/approved_configuration_fixture.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace fs = std::filesystem;

TEST(ConfigurationCells, CellsMapOntoTheStoresSlots) {
  quorvan::test::TemporaryMachine machine;
  const auto folder = machine.root() / "ProgramData" / "Quorvan" / "Gen2" / "Configuration";
  quorvan::testing::install_first_store_state(folder, "frame-0");
  auto store = v1_data_plane::open_gen2_configuration_store();
  ASSERT_TRUE(store.ok());

  // Selector cell 1 is read back below as store slot 3 through the store's own reader, so a wrong
  // mapping cannot hide behind a matching cell read.
  ASSERT_TRUE(write_configuration_cell(*store, true, 1, "selector-1").ok());
  ASSERT_TRUE(write_configuration_cell(*store, false, 1, "data-1").ok());
  auto slot3 = v1_data_plane::read_configuration_store_file(*store, 3);
  ASSERT_TRUE(slot3.ok());
  EXPECT_EQ(*slot3, "selector-1");
  auto data1 = read_configuration_cell(*store, false, 1);
  ASSERT_TRUE(data1.ok()) << data1.error().message;
  EXPECT_EQ(*data1, "data-1");
  // Data cell 0 still holds the installed frame, so writing data cell 1 and the selector did not
  // spill into it.
  auto data0 = read_configuration_cell(*store, false, 0);
  ASSERT_TRUE(data0.ok()) << data0.error().message;
  EXPECT_EQ(*data0, "frame-0");

  // Index 2 is out of range for both kinds, and reads and writes give the same error.
  for (const bool selector : {false, true}) {
    auto read = read_configuration_cell(*store, selector, 2);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, kConfigurationStorageCell);
    auto written = write_configuration_cell(*store, selector, 2, "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, kConfigurationStorageCell);
  }
  // A store that fails is a refused protected input.
  fs::remove_all(folder);
  // The store object was opened before its folder went, so the failure appears at the read.
  auto gone = read_configuration_cell(*store, true, 0);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().message.starts_with("protected service input refused: "))
      << gone.error().message;
}

TEST(ConfigurationCells, TheCredentialsDirectoryIsPresentOrAbsent) {
  quorvan::test::TemporaryMachine machine;
  const auto gen2 = machine.root() / "ProgramData" / "Quorvan" / "Gen2";
  auto absent = credentials_directory_absent();
  ASSERT_TRUE(absent.ok()) << absent.error().message;
  EXPECT_TRUE(*absent);

  fs::create_directories(gen2);
  { std::ofstream(gen2 / "Credentials") << "a file"; }
  // A plain file under the directory's name already counts as not absent.
  auto file = credentials_directory_absent();
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_FALSE(*file);

  // The file has to go first, because a directory cannot be created over it.
  fs::remove(gen2 / "Credentials");
  fs::create_directories(gen2 / "Credentials");
  auto present = credentials_directory_absent();
  ASSERT_TRUE(present.ok()) << present.error().message;
  EXPECT_FALSE(*present);
}

}  // namespace
}  // namespace quorvan::v1_client_service
