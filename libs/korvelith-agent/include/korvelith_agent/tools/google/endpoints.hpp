#pragma once

// Where Google is for this process: the OAuth endpoints and the API bases every Google
// caller (sign-in, token renewal, Gmail, Calendar) takes its addresses from. Google's
// public addresses unless KORVELITH_GOOGLE_BASE names one base for all of them (tests run
// a stand-in on loopback).

#include <expected>
#include <string>
#include <string_view>

namespace korvelith_agent::tools::google {

inline constexpr const char* kGoogleBaseSetting = "KORVELITH_GOOGLE_BASE";

struct GoogleEndpoints {
  std::string auth;           // OAuth 2.0 authorization
  std::string token;          // OAuth 2.0 token
  std::string userinfo;       // OpenID Connect userinfo
  std::string gmail_base;     // Gmail API for the signed-in user, no trailing "/"
  std::string calendar_base;  // Calendar API v3
  std::string gmail_web;      // the Gmail web app, where mail cards link to; no trailing "/"

  // Google's public endpoints.
  static GoogleEndpoints public_google();
  // Every endpoint under one base: https, or http to 127.0.0.1, ::1 or localhost only
  // (refresh tokens and the client secret never travel in the clear), without user
  // info, query or fragment; trailing "/" ignored.
  static std::expected<GoogleEndpoints, std::string> under(std::string_view base);
  // From KORVELITH_GOOGLE_BASE when it is set and not empty, else Google's own.
  static std::expected<GoogleEndpoints, std::string> from_environment();
};

}  // namespace korvelith_agent::tools::google
