#pragma once
// The settings (configuration file, platform/config) of the diagnostics folder, each with its
// type and built-in value. Nothing else spells these keys.

#include "platform/config/settings.h"

#include <QString>
#include <QStringList>

namespace app {
namespace settings {

using platform::Setting;

// The DNS latency test: the resolver it asks (an IPv4 address), the name it asks for (two
// labels, so that the query is the 27 bytes of the test) and the resolver's port.
inline const Setting<QString> kDnsTestResolver{"diagnostics.dns_test_resolver",
                                               QStringLiteral("1.1.1.1")};
inline const Setting<QString> kDnsTestName{"diagnostics.dns_test_name",
                                           QStringLiteral("apple.com")};
inline const Setting<qint64> kDnsTestPort{"diagnostics.dns_test_port", 53};

// The local port check: the loopback ports asked, in this order (the tunnel core's SOCKS5 and
// HTTP proxies).
inline const Setting<QStringList> kLocalCheckPorts{
    "diagnostics.local_check_ports", {QStringLiteral("1234"), QStringLiteral("9876")}};

// The hosts of the check-IP page's built-in targets, in the order of their names (Bilibili,
// WeChat, Taobao, Douyin, GitHub, Cloudflare, YouTube, jsDelivr).
inline const Setting<QStringList> kCheckTargetHosts{
    "diagnostics.check_target_hosts",
    {QStringLiteral("www.bilibili.com"), QStringLiteral("weixin.qq.com"),
     QStringLiteral("www.taobao.com"), QStringLiteral("www.douyin.com"),
     QStringLiteral("github.com"), QStringLiteral("www.cloudflare.com"),
     QStringLiteral("www.youtube.com"), QStringLiteral("cdn.jsdelivr.net")}};

}  // namespace settings
}  // namespace app
