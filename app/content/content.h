#pragma once
// The content folder: server content and its views. `registerContent` puts its services into
// the locator (the network image cache, the ad catalogue, the feature tours, the FAQ and
// popular-sites stores), registers its views and pages with the router and the implementations
// of what lower folders ask of it. app/content/README.md names what other folders use.

namespace app {

class ServiceLocator;

void registerContent(ServiceLocator& locator);
// Only the QML types of the content views (the screens above import them); done once.
void registerContentViews();

}  // namespace app
