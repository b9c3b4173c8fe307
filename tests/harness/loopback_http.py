"""What the loopback HTTP test servers share: a listening socket whose every
connection is served on a thread of its own and then closed, for servers that
write their replies byte by byte (and misbehave on purpose), and
http.server's threading server for the well-behaved ones."""

import http.server
import socket
import threading

NOT_FOUND = b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"


def ok_head(content_type, length=None):
    """An HTTP/1.0 200 head with this Content-Type and, if given, Content-Length."""
    head = b"HTTP/1.0 200 OK\r\nContent-Type: " + content_type + b"\r\n"
    if length is not None:
        head += b"Content-Length: %d\r\n" % length
    return head + b"\r\n"


def send_whole(conn, content_type, body):
    """The head with the body's length, and the body, in one write."""
    conn.sendall(ok_head(content_type, len(body)) + body)


def read_request(conn, timeout, limit=16384):
    """The request head, or whatever came before the client went quiet."""
    conn.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data and len(data) < limit:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    conn.settimeout(None)
    return data


def request_path(request):
    """The path of the request line, or "" if it has none."""
    parts = request.split(b"\r\n", 1)[0].split(b" ")
    return parts[1].decode("ascii", "replace") if len(parts) > 1 else ""


def say_nothing_until_closed(conn, stopping):
    """Keeps the connection open without a byte, until the peer closes it or
    stopping is set."""
    while not stopping.wait(0.5):
        try:
            if not conn.recv(4096, socket.MSG_DONTWAIT):
                return
        except BlockingIOError:
            pass
        except OSError:
            return


def close_connection(conn):
    # Shut down first, so that the peer sees the end even while another
    # reference to the socket is alive.
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()


def _serve_then_close(serve, conn):
    try:
        serve(conn)
    except OSError:
        pass
    finally:
        close_connection(conn)


def serve_connections(serve, stopping, backlog=64):
    """Listens on a free 127.0.0.1 port and calls serve(conn) on a thread of
    its own for each connection, which is closed once serve returns (a peer
    gone, an OSError, ends it quietly); stops accepting and closes the socket
    once stopping is set. Returns the port and the accepting thread."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(backlog)

    def accept_loop():
        sock.settimeout(0.2)
        while not stopping.is_set():
            try:
                conn, _ = sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(None)
            threading.Thread(target=_serve_then_close, args=(serve, conn), daemon=True).start()
        sock.close()

    accepting = threading.Thread(target=accept_loop, daemon=True)
    accepting.start()
    return sock.getsockname()[1], accepting


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.0 (one request a connection), no access log on stderr."""

    protocol_version = "HTTP/1.0"

    def log_message(self, *unused):
        pass

    def send_body(self, body, content_type, length=True):
        """A 200 with the body; no Content-Type header for a content_type of
        None, no Content-Length unless length."""
        self.send_response(200)
        if content_type:
            self.send_header("Content-Type", content_type)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def start_http_server(handler_class):
    """A threading HTTP server on a free 127.0.0.1 port, serving on a thread
    of its own; returns it and its base URL. Stop it with shutdown()."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d" % server.server_address[1]
