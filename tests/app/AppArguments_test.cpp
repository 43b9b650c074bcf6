/*
 * Runs the argument parser over a table of command lines and compares every expected field with
 * the result, labelling a failure with the joined line.
 */
#include "app/services/AppArguments.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

struct ArgumentCase {
    QStringList arguments;
    // The argument after the first --snapshot-dir, taken as it stands: spaces are kept, and a
    // following --demo-snapshot becomes the folder while still setting demo.
    std::optional<QString> folder;
    // True once --snapshot-dir stands as an argument of its own, even last with no folder; the
    // form with "=" doesn't count.
    bool flag;
    bool demo;
    std::optional<QString> link;
};

TEST(AppArguments, ReadsTheSnapshotFolderDemoFlagAndLink) {
    const ArgumentCase cases[] = {
        {{"zerva"}, std::nullopt, false, false, std::nullopt},
        {{"zerva", "--snapshot-dir", "/out"}, "/out", true, false, std::nullopt},
        {{"zerva", "--snapshot-dir"}, std::nullopt, true, false, std::nullopt},
        {{"zerva", "--snapshot-dir=/x"}, std::nullopt, false, false, std::nullopt},
        {{"zerva", "--snapshot-dir", "--demo-snapshot"}, "--demo-snapshot", true, true, std::nullopt},
        {{"zerva", "--demo-snapshot", "--snapshot-dir", " a b/ "}, " a b/ ", true, true, std::nullopt},
        {{"zerva", "--snapshot-dir", "first", "--snapshot-dir", "second"},
         "first",
         true,
         false,
         std::nullopt},
        {{"zerva", "--demo-snapshot"}, std::nullopt, false, true, std::nullopt},
        {{"zerva", "zerva://auth/callback?code=1"},
         std::nullopt,
         false,
         false,
         "zerva://auth/callback?code=1"},
        {{"zerva", "--snapshot"}, std::nullopt, false, false, std::nullopt},
    };
    for (const ArgumentCase& c : cases) {
        const AppArguments args = parseAppArguments(c.arguments);
        const std::string label = c.arguments.join(' ').toStdString();
        EXPECT_EQ(args.snapshotDirectory, c.folder) << label;
        EXPECT_EQ(args.snapshotFlag, c.flag) << label;
        EXPECT_EQ(args.demoSnapshot, c.demo) << label;
        EXPECT_EQ(args.link, c.link) << label;
        // Snapshot mode follows the folder, not the flag: a trailing --snapshot-dir sets the flag
        // but leaves the mode off.
        EXPECT_EQ(args.snapshotMode(), c.folder.has_value()) << label;
    }
}

} // namespace
} // namespace zerva
