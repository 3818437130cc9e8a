#pragma once
// The user's bookmarks: their own entries and the default bookmarks of the remote setting
// "bookmark_default", kept in the preferences ("bookmarks", one JSON object text each). A default
// the user removed is remembered by its key and not added again; a default whose title, link or
// logo changed is updated in place. Missing logos are asked of the backend (at most 3 s each) and
// every logo is kept as a small PNG. Only http and https links are bookmarked.

#include "app/core/json.h"
#include "app/shell/state_providers.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <vector>

#include <qcoro/qcorotask.h>

namespace app {

// The defaults of a "bookmark_default" text: its object elements reduced to "key", "title",
// "link" and "logo" (texts, empty when missing) with "default" true; those whose link is not
// http or https are left out. Text that is no JSON array gives none.
std::vector<Json> parseBookmarkDefaults(const QString& text);
// Whether a link may be bookmarked: an http or https address with a host.
bool isBookmarkableLink(const QString& link);

class ContentBookmarkStore : public BookmarkStore {
  Q_OBJECT
 public:
  ContentBookmarkStore() = default;

  QVariantList bookmarkList() const override;
  QStringList pendingLinks() const override;
  const std::vector<Json>& bookmarks() const { return bookmarks_; }
  bool isLoaded() const { return loaded_; }

  QCoro::Task<> load() override;
  bool add(const QString& link, const QString& title, const QString& logo = {},
           bool fromDrop = false) override;
  bool containsLink(const QString& link) const override;
  void removeAt(int index) override;
  void removeLink(const QString& link) override;

  // Writes the bookmarks preference (an equal list is not written again).
  void save();
  // Starts a logo fetch for every bookmark with a link and without a logo.
  void fetchMissingLogos();

 private:
  bool migrate();
  bool mergeDefaults();
  QCoro::Task<> fetchLogoFor(QString link);
  void storeDeletedKeys();

  std::vector<Json> bookmarks_;
  std::vector<Json> defaults_;
  QStringList deletedDefaultKeys_;
  QSet<QString> pendingLinks_;
  bool loaded_ = false;
};

// The content folder's store as the shell's holder (registered by registerContent).
void installBookmarkStore();

}  // namespace app
