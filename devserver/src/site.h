// The site pages under /site/: a tenant's pushed templates rendered as pages,
// its other pushed files served as they are, content detail pages, the file
// index and the live-reload event stream, each a registered route behind the
// one guard with the site's gate (public site, a session of the tenant, or
// its token); and the sign-in that opens sessions. The site keeps its own
// state (sessions, change notices), hears of uploads through the change
// feed, and answers /site/ requests that no other route takes with its own
// HTML 404 page (its last route).
// Thread-safety: construct and Register before serving; the routes then run
// on any number of threads at once; Close may be called from any thread.
#pragma once

#include "changes.h"
#include "router.h"
#include "site_live.h"
#include "site_session.h"

namespace korvi::dev {

struct Context;

// What the site's handlers see: the server's shared parts and the site's
// own state.
struct SiteContext {
  const Context& api;
  SiteLive& live;          // change notices of the tenants' files
  SiteSessions& sessions;  // browser sessions of the site pages
};

class Site {
 public:
  // Subscribes to `changes`, which must outlive the site.
  Site(const Context& ctx, ChangeFeed& changes);
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  void Register(Router& svr) const;

  // Ends every open event stream, now and later (the server is stopping).
  void Close() { live_.Close(); }

 private:
  SiteLive live_;
  SiteSessions sessions_;
  SiteContext site_;
};

}  // namespace korvi::dev
