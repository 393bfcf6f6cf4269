/* panel_paints WINDOW SECONDS: how often the X window WINDOW (a number)
 * was painted during SECONDS, from the DAMAGE extension: one report each
 * time its damage goes from none to some. Prints "paints N". */
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: panel_paints WINDOW SECONDS\n");
    return 2;
  }
  Window window = (Window)strtoul(argv[1], NULL, 0);
  double seconds = atof(argv[2]);
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) return 1;
  int event, error;
  if (!XDamageQueryExtension(dpy, &event, &error)) return 1;
  Damage damage = XDamageCreate(dpy, window, XDamageReportNonEmpty);
  XSync(dpy, False);
  long paints = 0;
  double end = now() + seconds;
  while (now() < end) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == event + XDamageNotify) {
        paints += 1;
        XDamageSubtract(dpy, damage, None, None);
      }
    }
    struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
    int left = (int)((end - now()) * 1000);
    if (left > 0) poll(&p, 1, left < 100 ? left : 100);
  }
  printf("paints %ld\n", paints);
  XDamageDestroy(dpy, damage);
  XCloseDisplay(dpy);
  return 0;
}
