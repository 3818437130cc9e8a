/*
 * Turns a caught exception into its text: the app's two error types give their own message(),
 * other standard exceptions their what().
 */
#include "account_world.h"

#include "app/account/sign_in_requests.h"

namespace accounttest {

QString AccountWorld::messageOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const app::AccountRefusal& r) {
    return r.message();
  } catch (const app::ApiException& a) {
    return a.message();
  } catch (const std::exception& other) {
    return QString::fromStdString(other.what());
  }
  return {};
}

}  // namespace accounttest
