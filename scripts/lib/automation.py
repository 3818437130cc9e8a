#!/usr/bin/env python3
"""Drives a running Plenvik through its automation socket (one JSON object per line each way).

  automation.py SOCKET sign-in USER PASSWORD   signs in from the home screen
  automation.py SOCKET screenshot FILE         saves the window as PNG
  automation.py SOCKET connect                 picks the first region listed, presses the connect
                                               control and waits for "Connected"
  automation.py SOCKET disconnect              presses it again, waits for the word to come back
  automation.py SOCKET status                  prints the home screen's status word
"""
import base64
import json
import socket
import sys
import time


class Client:
    def __init__(self, path, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.buffer = b""
        self.next_id = 1

    def request(self, **fields):
        fields["id"] = self.next_id
        self.next_id += 1
        self.sock.sendall((json.dumps(fields) + "\n").encode())
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("the application closed the automation socket")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def visible(self, name):
        answer = self.request(cmd="find", name=name)
        return answer.get("found") and answer.get("visible")

    def wait_visible(self, name, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.visible(name):
                return True
            time.sleep(0.2)
        raise TimeoutError("%s did not show within %.0f s" % (name, timeout))

    def click(self, name, button="left"):
        answer = self.request(cmd="click", name=name, button=button)
        if not answer.get("ok"):
            raise RuntimeError("click %s: %s" % (name, answer))

    def type(self, name, text):
        answer = self.request(cmd="type", name=name, text=text)
        if not answer.get("ok"):
            raise RuntimeError("type %s: %s" % (name, answer))

    def text(self, name):
        return self.request(cmd="text", name=name).get("text", "")


def close_tour(client):
    if client.visible("tourCloseControl"):
        client.click("tourCloseControl")
        time.sleep(0.5)


def sign_in(client, user, password):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        # A first run asks for the privacy policy's agreement.
        if client.visible("privacyPolicyDialog"):
            client.click("confirm_delete_button")
        # A first run shows the home screen's feature tour over it.
        if client.visible("tourCloseControl"):
            client.click("tourCloseControl")
        if client.visible("homeScreen") and not client.visible("tourCloseControl"):
            break
        time.sleep(0.2)
    client.wait_visible("homeScreen", 5)
    # Without a helper the host's access check fails and the home screen says so: dismissed.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if client.visible("appDialog"):
            client.click("popup_dismiss_button")
            time.sleep(0.5)
            break
        time.sleep(0.2)
    # Without an account the connect control asks for one; its second control opens the login.
    # The feature tour can arrive late and cover the control: closed, and the tap made again.
    deadline = time.monotonic() + 30
    while True:
        close_tour(client)
        client.click("connectButton")
        try:
            client.wait_visible("accountChoiceButton", 3)
            break
        except TimeoutError:
            if time.monotonic() > deadline:
                raise
    client.click("accountChoiceButton")
    client.wait_visible("email_field")
    # The login page offers the remembered account: typed only when the field is not it already.
    if client.text("email_field") != user:
        client.type("email_field", user)
    client.type("password_field", password)
    client.click("login_button")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if client.visible("homeScreen"):
            return
        if client.visible("appDialog"):
            raise RuntimeError("sign-in refused: %s" % client.text("dialogMessage0"))
        time.sleep(0.2)
    raise TimeoutError("the home screen did not come back after the sign-in")


def wait_status(client, accept, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status = client.text("homeStatusText")
        if accept(status):
            return status
        if client.visible("appDialog"):
            raise RuntimeError("%s: %s" % (client.text("dialogTitle"), client.text("dialogMessage0")))
        time.sleep(0.2)
    raise TimeoutError("the status word stayed %r" % client.text("homeStatusText"))


def go_home(client):
    if not client.visible("homeScreen") and client.visible("nav_home"):
        client.click("nav_home")
    client.wait_visible("connectButton", 10)


def names(client):
    return client.request(cmd="names").get("names", [])


def clear_of_banner(client, name):
    # An anchored home banner stands over the bottom of the scrolling content (which leaves a
    # spacer of its height to scroll past): the content is scrolled until the item is above it,
    # so that a press at its centre reaches the item and not the banner.
    for _ in range(10):
        item = client.request(cmd="find", name=name)
        banner = client.request(cmd="find", name="adBanner_home_footer")
        if not (banner.get("found") and banner.get("visible")):
            return
        if item["y"] + item["height"] <= banner["y"]:
            return
        client.request(cmd="wheel", name="homeScreen", dy=-120)
        time.sleep(0.3)


def pick_region(client):
    # The region list probes the nodes; the first region it shows is taken.
    clear_of_banner(client, "regionSelector")
    client.click("regionSelector")
    client.wait_visible("nodesPage")
    deadline = time.monotonic() + 30
    region = None
    while region is None and time.monotonic() < deadline:
        for name in names(client):
            if name.startswith("region_") and not name.startswith(("regionList", "regionSelector")):
                region = name
                break
        else:
            time.sleep(0.2)
    if region is None:
        raise TimeoutError("the region list showed no region")
    client.click(region)
    client.wait_visible("homeScreen")
    deadline = time.monotonic() + 30
    while not client.text("regionSelectorType") and time.monotonic() < deadline:
        time.sleep(0.2)


def connect(client):
    if client.visible("appDialog"):
        client.click("popup_dismiss_button")
        time.sleep(0.5)
    go_home(client)
    if client.text("homeStatusText") == "Connected":
        return
    pick_region(client)
    client.click("connectButton")
    wait_status(client, lambda s: s == "Connected", 60)
    # The popular-sites page opens after a connect; the navigation bar leads home again.
    time.sleep(1)
    go_home(client)


def disconnect(client):
    go_home(client)
    # A tap right after the connect's end is dropped as a repeat: tapped until the word moves.
    for _ in range(5):
        client.click("connectButton")
        try:
            wait_status(client, lambda s: s != "Connected", 1)
            break
        except TimeoutError:
            pass
    wait_status(client, lambda s: s not in ("Connected", "") and "ing" not in s, 30)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    client = Client(argv[1])
    if argv[2] == "sign-in" and len(argv) == 5:
        sign_in(client, argv[3], argv[4])
    elif argv[2] == "screenshot" and len(argv) == 4:
        answer = client.request(cmd="screenshot")
        with open(argv[3], "wb") as f:
            f.write(base64.b64decode(answer["png"]))
    elif argv[2] == "connect" and len(argv) == 3:
        connect(client)
    elif argv[2] == "disconnect" and len(argv) == 3:
        disconnect(client)
    elif argv[2] == "status" and len(argv) == 3:
        print(client.text("homeStatusText"))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as error:  # the script's caller shows the reason
        print("automation: %s" % error, file=sys.stderr)
        sys.exit(1)
