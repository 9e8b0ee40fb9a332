"""The X server's side of the program's windows, for black-box tests under Xvfb: find a
top-level window by its title, tell whether it is mapped, and close it the way a window
manager's close button does (a WM_DELETE_WINDOW message). Plain ctypes over libX11."""

import ctypes
import ctypes.util
import time

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = Window
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                            ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
_x11.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
_x11.XInternAtom.restype = Atom
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
_x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

# Xlib's default error handler ends the process; a window that went away is no error here.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda dpy, event: 0)
_x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
_x11.XSetErrorHandler(ctypes.cast(_ERROR_HANDLER, ctypes.c_void_p))

CLIENT_MESSAGE = 33
IS_VIEWABLE = 2


class XDisplay:
    def __init__(self, display):
        self.dpy = _x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)

    def close(self):
        if self.dpy:
            _x11.XCloseDisplay(self.dpy)
            self.dpy = None

    def _children(self, window):
        root, parent = Window(), Window()
        children = ctypes.POINTER(Window)()
        count = ctypes.c_uint()
        if not _x11.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent),
                               ctypes.byref(children), ctypes.byref(count)):
            return []
        out = [children[i] for i in range(count.value)]
        if children:
            _x11.XFree(children)
        return out

    def _name(self, window):
        name = ctypes.c_char_p()
        if _x11.XFetchName(self.dpy, window, ctypes.byref(name)) and name.value is not None:
            text = name.value.decode(errors="replace")
            return text
        return None

    def find_all(self, title):
        found = []
        stack = [_x11.XDefaultRootWindow(self.dpy)]
        while stack:
            window = stack.pop()
            if self._name(window) == title:
                found.append(window)
            stack.extend(self._children(window))
        return found

    def find(self, title):
        """The window titled `title`, the viewable one when there are several; or None."""
        found = self.find_all(title)
        viewable = [w for w in found if self.viewable(w)]
        return (viewable or found or [None])[0]

    def shown_top_levels(self):
        """The top-level windows on the screen."""
        return [w for w in self._children(_x11.XDefaultRootWindow(self.dpy)) if self.viewable(w)]

    def wait_find(self, title, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            window = self.find(title)
            if window:
                return window
            time.sleep(0.1)
        raise AssertionError(f"no window titled {title!r}")

    def viewable(self, window):
        attrs = XWindowAttributes()
        if not _x11.XGetWindowAttributes(self.dpy, window, ctypes.byref(attrs)):
            return False
        return attrs.map_state == IS_VIEWABLE

    def close_window(self, window):
        """What a window manager's close button sends."""
        event = XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = _x11.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.l[0] = _x11.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.l[1] = 0
        _x11.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(event))
        _x11.XSync(self.dpy, 0)


_x11.XCreateSimpleWindow.restype = Window
_x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
_x11.XDestroyWindow.argtypes = [ctypes.c_void_p, Window]
_x11.XMapWindow.argtypes = [ctypes.c_void_p, Window]
_x11.XSetInputFocus.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_ulong]
REVERT_TO_PARENT = 2


class OtherProgram:
    """A window of another program that takes the keyboard focus, as when the person works
    elsewhere: the program's windows are then not in front. Closing it gives the focus back."""

    def __init__(self, display):
        self.dpy = _x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)
        self.window = _x11.XCreateSimpleWindow(self.dpy, _x11.XDefaultRootWindow(self.dpy), 0, 0, 10, 10, 0, 0, 0)
        _x11.XMapWindow(self.dpy, self.window)
        _x11.XSync(self.dpy, 0)
        deadline = time.time() + 10
        while not XDisplay.viewable(self, self.window) and time.time() < deadline:
            time.sleep(0.05)
        _x11.XSetInputFocus(self.dpy, self.window, REVERT_TO_PARENT, 0)
        _x11.XSync(self.dpy, 0)

    def close(self):
        if self.dpy:
            _x11.XDestroyWindow(self.dpy, self.window)
            _x11.XCloseDisplay(self.dpy)
            self.dpy = None


class XSelectionRequestEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("owner", Window), ("requestor", Window), ("selection", Atom),
                ("target", Atom), ("property", Atom), ("time", ctypes.c_ulong)]


class XSelectionEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", Window), ("selection", Atom), ("target", Atom),
                ("property", Atom), ("time", ctypes.c_ulong)]


class XSelectionEvents(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("request", XSelectionRequestEvent), ("notify", XSelectionEvent),
                ("pad", ctypes.c_long * 24)]


_x11.XSetSelectionOwner.argtypes = [ctypes.c_void_p, Atom, Window, ctypes.c_ulong]
_x11.XGetSelectionOwner.restype = Window
_x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, Atom]
_x11.XPending.argtypes = [ctypes.c_void_p]
_x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XSelectionEvents)]
_x11.XChangeProperty.argtypes = [ctypes.c_void_p, Window, Atom, Atom, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_x11.XConnectionNumber.argtypes = [ctypes.c_void_p]

SELECTION_CLEAR, SELECTION_REQUEST, SELECTION_NOTIFY = 29, 30, 31
XA_ATOM = 4


class ClipboardOwner:
    """Another program's copy, as a GTK editor offers it: holds `text` on the X clipboard (the
    CLIPBOARD selection) in the usual text forms and hands it to whoever asks, until closed or
    until something else copies. (A copy held by xclip, which offers UTF8_STRING alone, did not
    reach the page's clipboard read here.)"""

    def __init__(self, display, text):
        import threading
        self.dpy = _x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)
        atom = lambda name: _x11.XInternAtom(self.dpy, name, 0)
        self.clipboard, self.targets = atom(b"CLIPBOARD"), atom(b"TARGETS")
        self.texts = [atom(b"UTF8_STRING"), atom(b"text/plain;charset=utf-8"), atom(b"STRING"), atom(b"TEXT")]
        self.data = text.encode()
        self.window = _x11.XCreateSimpleWindow(self.dpy, _x11.XDefaultRootWindow(self.dpy), 0, 0, 1, 1, 0, 0, 0)
        _x11.XSetSelectionOwner(self.dpy, self.clipboard, self.window, 0)
        _x11.XSync(self.dpy, 0)
        if _x11.XGetSelectionOwner(self.dpy, self.clipboard) != self.window:
            raise RuntimeError("the clipboard could not be taken")
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        import select
        fd = _x11.XConnectionNumber(self.dpy)
        event = XSelectionEvents()
        while not self.stopped.is_set():
            if not _x11.XPending(self.dpy):
                select.select([fd], [], [], 0.1)
                continue
            _x11.XNextEvent(self.dpy, ctypes.byref(event))
            if event.type == SELECTION_CLEAR:
                return
            if event.type != SELECTION_REQUEST:
                continue
            req = event.request
            prop = req.property or req.target
            if req.target == self.targets:
                offered = (ctypes.c_long * (len(self.texts) + 1))(self.targets, *self.texts)
                _x11.XChangeProperty(self.dpy, req.requestor, prop, XA_ATOM, 32, 0, offered, len(self.texts) + 1)
            elif req.target in self.texts:
                _x11.XChangeProperty(self.dpy, req.requestor, prop, req.target, 8, 0, self.data, len(self.data))
            else:
                prop = 0
            answer = XSelectionEvents()
            answer.notify.type = SELECTION_NOTIFY
            answer.notify.requestor = req.requestor
            answer.notify.selection = req.selection
            answer.notify.target = req.target
            answer.notify.property = prop
            answer.notify.time = req.time
            _x11.XSendEvent(self.dpy, req.requestor, 0, 0, ctypes.cast(ctypes.byref(answer), ctypes.POINTER(XEvent)))
            _x11.XFlush(self.dpy)

    def close(self):
        self.stopped.set()
        self.thread.join(5)
        _x11.XDestroyWindow(self.dpy, self.window)
        _x11.XCloseDisplay(self.dpy)
