#pragma once
// What the node-choice pages (region list, region selector, nodes page) share: the names,
// masked names and flags of regions, and the facts about the node catalogue they decide on.
// They read the node state at each call and keep no data of their own.

#include <QString>

#include <optional>

namespace app {

class ConnectionNodeState;

// The node state as the pages read it: the connection folder's, none while a stand-in holds
// the place.
ConnectionNodeState* pageNodeState();
// Regions show masked names ("node_region_masking_name" with an index) instead of their own.
bool regionMasking();
// The masked name of an index.
QString maskedRegionName(const QString& index);
// The flag image of a region: its country's flag (the brand's alias flag while masking or when
// the country has none shipped), empty without a node state.
QString regionFlagUrl(const QString& region, bool forceAlias);
QString regionFlagUrl(const QString& region);

// The display name of a region: the server's region names of the current language for the
// region, then for its country code; then the translation of the region, then of the code;
// else the region key.
QString regionDisplayName(const QString& region);
// The masked index of a type's region or country code, else the fallback, else empty.
QString maskedRegionIndex(const QString& type, const QString& key,
                          const std::optional<QString>& fallback = std::nullopt);

// The user's type is "new".
bool isNewUser();
// The catalogue holds a node of the type (the disabled ones, or the enabled ones).
bool hasNodesOfType(ConnectionNodeState& nodes, bool disabled, const QString& type);

}  // namespace app
