#pragma once
// The country setting: `countryDisplayName` (the names are the shell's, countries.h), and the
// state of the country page (route "country"): automatic mode or a country chosen from the list.

#include "app/shell/countries.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QString>
#include <QVariantList>

#include <optional>

namespace app {

// The chosen country's name in the current language, else the translation of "not_applicable".
QString countryDisplayName();

// Switches the automatic country mode: stored, the manual-choice facts cleared for analytics
// and the remote log, listeners told. Nothing when the mode is already that.
void applyAutomaticCountry(bool automatic);

class CountryPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool automatic READ automatic NOTIFY changed)
  Q_PROPERTY(QString chosenName READ chosenName NOTIFY changed)
  Q_PROPERTY(QString rowTitle READ rowTitle NOTIFY changed)
 public:
  explicit CountryPageState(QObject* parent = nullptr);
  ~CountryPageState() override;

  bool automatic() const;
  QString chosenName() const { return countryDisplayName(); }
  QString rowTitle() const;

  // The switch: off keeps the chosen country; on while the tunnel is up shows why it cannot;
  // on otherwise takes the detected country, or looks the public address up.
  Q_INVOKABLE void setAutomatic(bool automatic);
  // A country picked from the list (two-letter code).
  Q_INVOKABLE void choose(const QString& code);
  // The list for the picker: [{"code", "name"}], filtered by a search text (name or code).
  Q_INVOKABLE QVariantList countries(const QString& filter = {}) const;

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;
};

}  // namespace app
