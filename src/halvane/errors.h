// The codes every failure of the service is known by, and the exception that carries one with the parts of the
// error envelope. The codes travel as text: in the envelope's "code", in the hub's results and in log lines under
// "code". The envelope itself, which only the server writes, is halvane/server/envelope.h.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "halvane/enum_names.h"
#include "halvane/error_types.h"
#include "halvane/json/json.h"

namespace halvane {

// Every error code, in its order of definition (also the order of iteration and of the rows of the error-code
// document). A code is never repurposed and never removed: it outlives the release that produced it in bug
// reports and old log lines. A new code goes at the end, with its documentation.
//
// Documentation format (read by the error-code document tool, so keep to it exactly): directly below each
// enumerator stand one or more lines that begin, after indentation, with "///< ". Taken together, with that
// marker removed, they form the member's documentation text:
//   - the lines before the first label say what the code means;
//   - a line beginning "HTTP:" gives the HTTP status that goes with the code, or "-" when none is fixed;
//   - a line beginning "Raised by:" names who raises it.
// A label's field runs on over the following lines until the next label. Write no "|" in these texts: they
// become cells of a Markdown table.
// clang-format off
HALVANE_NAMED_ENUM(ERROR_CODE_NAMES,
enum class ErrorCode {
  VALIDATION_FAILED,
  ///< A request that did not validate (message "The request did not validate"); also the code for 422 and for
  ///< every status below 500 that has no code of its own.
  ///< HTTP: 422
  ///< Raised by: the server's validation handler and its HTTP-error handler.
  NOT_FOUND,
  ///< The route or the thing it names does not exist. A hub reads a 404 with this code on its long-poll as the
  ///< server having switched hubs off.
  ///< HTTP: 404
  ///< Raised by: the server's HTTP-error handler (the web framework's 404).
  RATE_LIMITED,
  ///< Too many requests from one caller in a short time.
  ///< HTTP: 429
  ///< Raised by: the server's HTTP-error handler (the web framework's 429).
  INTERNAL_ERROR,
  ///< An unexpected failure; the message asks the reader to quote the request id. Also every web-framework
  ///< error of status 500 or above.
  ///< HTTP: 500
  ///< Raised by: the server's catch-all handler and its HTTP-error handler.
  SERVICE_BUSY,
  ///< The database's connection pool was exhausted (message "The service is busy; try again in a moment"); the
  ///< details hold "retry_after_s" and the answer carries "Retry-After" with the same number.
  ///< HTTP: 503
  ///< Raised by: the server's pool-busy handler.
  JOB_NOT_FOUND,
  ///< The background job the request names does not exist.
  ///< HTTP: -
  ///< Raised by: the server's job routes.
  JOB_DEAD,
  ///< A background job gave up after its last attempt and will not run again.
  ///< HTTP: -
  ///< Raised by: the server's job worker.
  CONFIG_INVALID,
  ///< The service's configuration is invalid or incomplete.
  ///< HTTP: -
  ///< Raised by: the server's settings checks.
  ENGINE_UNREACHABLE_ANGLE,
  ///< The time engine cannot reach the requested sun angle at this place and date.
  ///< HTTP: -
  ///< Raised by: the server's time engine.
  ENGINE_INVALID_PARAMS,
  ///< The time engine was given parameters it does not accept.
  ///< HTTP: -
  ///< Raised by: the server's time engine.
  AUTH_INVALID_CREDENTIALS,
  ///< The e-mail address or the password is wrong.
  ///< HTTP: -
  ///< Raised by: the server's sign-in.
  AUTH_TOTP_REQUIRED,
  ///< The account needs a one-time code from its authenticator to sign in.
  ///< HTTP: -
  ///< Raised by: the server's sign-in.
  AUTH_TOTP_INVALID,
  ///< The one-time code from the authenticator is wrong or has expired.
  ///< HTTP: -
  ///< Raised by: the server's sign-in.
  AUTH_SESSION_EXPIRED,
  ///< The session has ended; the user signs in again.
  ///< HTTP: -
  ///< Raised by: the server's session check.
  AUTH_FORBIDDEN,
  ///< The signed-in account may not do this.
  ///< HTTP: -
  ///< Raised by: the server's permission checks.
  AUTH_CSRF_HEADER_MISSING,
  ///< A request that changes state came without the anti-forgery header.
  ///< HTTP: -
  ///< Raised by: the server's session check.
  AUTH_API_KEY_INVALID,
  ///< The API key is unknown or revoked.
  ///< HTTP: -
  ///< Raised by: the server's API-key check.
  AUTH_API_KEY_SCOPE,
  ///< The API key does not carry the scope this route needs.
  ///< HTTP: -
  ///< Raised by: the server's API-key check.
  PROFILE_NOT_FOUND,
  ///< The profile the request names does not exist in this household.
  ///< HTTP: -
  ///< Raised by: the server's profile routes.
  PROFILE_INVALID_ANGLES,
  ///< The profile's calculation angles are out of range.
  ///< HTTP: -
  ///< Raised by: the server's profile routes.
  HOME_INVALID_TIMEZONE,
  ///< The home's time zone is not a known IANA zone.
  ///< HTTP: -
  ///< Raised by: the server's home routes.
  BINDING_CONFLICT,
  ///< The binding clashes with one that already exists.
  ///< HTTP: -
  ///< Raised by: the server's binding routes.
  INTENT_UNKNOWN,
  ///< A voice request named an intent the service does not know.
  ///< HTTP: -
  ///< Raised by: the server's voice intents.
  INTENT_NO_PROFILE,
  ///< A voice request could not be tied to a profile.
  ///< HTTP: -
  ///< Raised by: the server's voice intents.
  INTENT_NOT_AVAILABLE,
  ///< The voice intent is not available to this household.
  ///< HTTP: -
  ///< Raised by: the server's voice intents.
  INTENT_BAD_SLOT,
  ///< A value in a voice request could not be understood.
  ///< HTTP: -
  ///< Raised by: the server's voice intents.
  INVITE_NOT_FOUND,
  ///< The invitation does not exist.
  ///< HTTP: -
  ///< Raised by: the server's invitation routes.
  INVITE_EXPIRED,
  ///< The invitation has expired.
  ///< HTTP: -
  ///< Raised by: the server's invitation routes.
  INVITE_USED,
  ///< The invitation has already been used.
  ///< HTTP: -
  ///< Raised by: the server's invitation routes.
  SESSION_NOT_FOUND,
  ///< The session the request names does not exist.
  ///< HTTP: -
  ///< Raised by: the server's session routes.
  UPLOAD_TYPE_INVALID,
  ///< The uploaded file is not of a type the service accepts.
  ///< HTTP: -
  ///< Raised by: the server's upload routes.
  UPLOAD_TOO_LARGE,
  ///< The uploaded file is larger than the service accepts.
  ///< HTTP: -
  ///< Raised by: the server's upload routes.
  AUDIO_TOO_LONG,
  ///< The sound is longer than the service accepts.
  ///< HTTP: -
  ///< Raised by: the server's sound routes.
  AUDIO_IMPORT_UNAVAILABLE,
  ///< Importing sounds from a link is not available on this server.
  ///< HTTP: -
  ///< Raised by: the server's sound routes.
  AUDIO_IMPORT_FAILED,
  ///< The server's audio import job could not run its download program; the message names that program's path.
  ///< HTTP: -
  ///< Raised by: the server's audio import job.
  AUDIO_NORMALISE_FAILED,
  ///< The server could not bring the sound to its stored format and loudness.
  ///< HTTP: -
  ///< Raised by: the server's sound processing.
  AUDIO_IN_USE,
  ///< The sound is still used and cannot be removed.
  ///< HTTP: -
  ///< Raised by: the server's sound routes.
  AUDIO_NOT_FOUND,
  ///< The sound does not exist; on a hub, the sound of a moment or of an order is not held there, or could not
  ///< be fetched or served.
  ///< HTTP: -
  ///< Raised by: the server's sound routes; the hub's firing, orders and media server.
  TTS_RENDER_FAILED,
  ///< A sentence the server's speech renderer could not render, at its synthesis stage; the message names the
  ///< renderer's path.
  ///< HTTP: -
  ///< Raised by: the server's speech renderer.
  MEDIA_TOKEN_INVALID,
  ///< A media link's token is unknown, expired or does not fit the sound it names.
  ///< HTTP: -
  ///< Raised by: the server's media routes.
  SPEAKER_NOT_FOUND,
  ///< The speaker the request names does not exist.
  ///< HTTP: -
  ///< Raised by: the server's speaker routes.
  SPEAKER_UNREACHABLE,
  ///< The speaker could not be reached: it has no address, it did not answer within the connect time, the
  ///< connection failed, or another device answers at its address and the speaker was not found elsewhere.
  ///< HTTP: -
  ///< Raised by: the hub's speaker delivery, in that speaker's result.
  SPEAKER_AUTH_REQUIRED,
  ///< The AirPlay sender's failure says the speaker wants authorisation or pairing.
  ///< HTTP: -
  ///< Raised by: the hub's AirPlay delivery, in that speaker's result.
  SPEAKER_PLAY_FAILED,
  ///< The play failed otherwise, with the library's or sender's own message; also a sender that could not
  ///< start (naming its path), a speaker platform this release does not play, a short test play the speaker
  ///< did not stop when asked, and a moment whose play crashed.
  ///< HTTP: -
  ///< Raised by: the hub's speaker delivery and firing, in that speaker's result.
  SPEAKER_TIMEOUT,
  ///< Playback did not finish within the play's time limit.
  ///< HTTP: -
  ///< Raised by: the hub's speaker delivery, in that speaker's result.
  SPEAKER_PAIR_FAILED,
  ///< Pairing with the speaker failed.
  ///< HTTP: -
  ///< Raised by: the server's speaker pairing.
  RULE_INVALID_TRIGGER,
  ///< The rule's trigger is not valid.
  ///< HTTP: -
  ///< Raised by: the server's rule routes.
  RULE_ACTION_INVALID,
  ///< The rule's action is not valid.
  ///< HTTP: -
  ///< Raised by: the server's rule routes.
  RULE_RECORDING_MISSING,
  ///< The rule plays a recording that no longer exists.
  ///< HTTP: -
  ///< Raised by: the server's rule routes.
  RULE_NO_SPEAKERS,
  ///< A moment or a scene with no speaker to play on.
  ///< HTTP: -
  ///< Raised by: the server's rule checks; the hub's firing and orders.
  RULE_WEBHOOK_FAILED,
  ///< The rule's webhook call failed.
  ///< HTTP: -
  ///< Raised by: the server's rule actions.
  HUE_LINK_BUTTON_NOT_PRESSED,
  ///< The Hue bridge's link button was not pressed before pairing.
  ///< HTTP: -
  ///< Raised by: the server's Hue pairing.
  HUE_UNREACHABLE,
  ///< The Hue bridge could not be reached.
  ///< HTTP: -
  ///< Raised by: the server's Hue actions.
  HUE_ACTION_FAILED,
  ///< The Hue bridge refused or failed the action.
  ///< HTTP: -
  ///< Raised by: the server's Hue actions.
  FIRING_EXPIRED,
  ///< A moment cut off mid-play that is past its window, or on its third attempt; the moment is recorded as
  ///< failed.
  ///< HTTP: -
  ///< Raised by: the hub's firing.
  DND_INVALID,
  ///< The do-not-disturb setting is not valid.
  ///< HTTP: -
  ///< Raised by: the server's do-not-disturb routes.
  ALEXA_SIGNATURE_INVALID,
  ///< An Alexa request's signature did not verify.
  ///< HTTP: -
  ///< Raised by: the server's Alexa skill endpoint.
  ALEXA_TIMESTAMP_INVALID,
  ///< An Alexa request's timestamp is too far from now.
  ///< HTTP: -
  ///< Raised by: the server's Alexa skill endpoint.
  ALEXA_SKILL_ID_MISMATCH,
  ///< An Alexa request came for another skill.
  ///< HTTP: -
  ///< Raised by: the server's Alexa skill endpoint.
  ALEXA_BAD_REQUEST,
  ///< An Alexa request was malformed.
  ///< HTTP: -
  ///< Raised by: the server's Alexa skill endpoint.
  GEOCODE_NOT_FOUND,
  ///< The address could not be found.
  ///< HTTP: -
  ///< Raised by: the server's geocoding.
  GEOCODE_UNAVAILABLE,
  ///< The geocoding service is unavailable.
  ///< HTTP: -
  ///< Raised by: the server's geocoding.
  HOME_ALREADY_SET_UP,
  ///< The home has already been set up.
  ///< HTTP: -
  ///< Raised by: the server's home set-up.
  OAUTH_INVALID_CLIENT,
  ///< The OAuth client is unknown or its secret is wrong.
  ///< HTTP: -
  ///< Raised by: the server's OAuth endpoints.
  OAUTH_INVALID_GRANT,
  ///< The OAuth grant is invalid, expired or already used.
  ///< HTTP: -
  ///< Raised by: the server's OAuth endpoints.
  OAUTH_INVALID_REDIRECT,
  ///< The OAuth redirect address is not registered for the client.
  ///< HTTP: -
  ///< Raised by: the server's OAuth endpoints.
  OAUTH_PKCE_REQUIRED,
  ///< The OAuth request lacks the PKCE challenge it needs.
  ///< HTTP: -
  ///< Raised by: the server's OAuth endpoints.
  OAUTH_PKCE_MISMATCH,
  ///< The PKCE verifier does not match its challenge.
  ///< HTTP: -
  ///< Raised by: the server's OAuth endpoints.
  OAUTH_SCOPE_INVALID,
  ///< The OAuth scope asked for is not allowed.
  ///< HTTP: -
  ///< Raised by: the server's OAuth endpoints.
  OAUTH_TOKEN_EXPIRED,
  ///< The OAuth access token has expired.
  ///< HTTP: -
  ///< Raised by: the server's OAuth endpoints.
  OAUTH_TOKEN_REVOKED,
  ///< The OAuth token was revoked.
  ///< HTTP: -
  ///< Raised by: the server's OAuth endpoints.
  PASSKEY_REGISTRATION_FAILED,
  ///< Registering the passkey failed.
  ///< HTTP: -
  ///< Raised by: the server's passkey routes.
  PASSKEY_AUTH_FAILED,
  ///< Signing in with the passkey failed.
  ///< HTTP: -
  ///< Raised by: the server's passkey routes.
  PASSKEY_NOT_FOUND,
  ///< The passkey is not known.
  ///< HTTP: -
  ///< Raised by: the server's passkey routes.
  REAUTH_REQUIRED,
  ///< This action needs the account to sign in again first.
  ///< HTTP: -
  ///< Raised by: the server's session check.
  ACCOUNT_LAST_OWNER,
  ///< The account is the household's last owner and cannot leave or be removed.
  ///< HTTP: -
  ///< Raised by: the server's account routes.
  TENANT_DELETE_PENDING,
  ///< The household is being deleted.
  ///< HTTP: -
  ///< Raised by: the server's household routes.
  TENANT_PROTECTED,
  ///< The household is protected and cannot be changed this way.
  ///< HTTP: -
  ///< Raised by: the server's household routes.
  ALEXA_SH_SECRET_INVALID,
  ///< The Alexa smart-home link's secret is wrong.
  ///< HTTP: -
  ///< Raised by: the server's Alexa smart-home endpoint.
  ALEXA_SH_UNLINKED,
  ///< The household has no Alexa smart-home link.
  ///< HTTP: -
  ///< Raised by: the server's Alexa smart-home endpoint.
  ALEXA_SH_GRANT_FAILED,
  ///< Taking Alexa's smart-home grant failed.
  ///< HTTP: -
  ///< Raised by: the server's Alexa smart-home endpoint.
  ALEXA_SH_EVENT_FAILED,
  ///< Sending an event to Alexa's smart-home gateway failed.
  ///< HTTP: -
  ///< Raised by: the server's Alexa smart-home events.
  SCRAPE_ROBOTS_DISALLOWED,
  ///< The site's robots rules forbid reading the page.
  ///< HTTP: -
  ///< Raised by: the server's page reader.
  SCRAPE_FETCH_FAILED,
  ///< Fetching the page failed.
  ///< HTTP: -
  ///< Raised by: the server's page reader.
  SCRAPE_NO_ADAPTER,
  ///< No reader knows the page's site.
  ///< HTTP: -
  ///< Raised by: the server's page reader.
  SCRAPE_EXTRACTION_EMPTY,
  ///< The page was read but held nothing usable.
  ///< HTTP: -
  ///< Raised by: the server's page reader.
  SCRAPE_VALIDATION_FAILED,
  ///< What was read from the page did not validate.
  ///< HTTP: -
  ///< Raised by: the server's page reader.
  SCRAPE_TOO_LARGE,
  ///< The page is larger than the reader accepts.
  ///< HTTP: -
  ///< Raised by: the server's page reader.
  MASJID_NOT_FOUND,
  ///< The masjid does not exist.
  ///< HTTP: -
  ///< Raised by: the server's masjid routes.
  MASJID_IN_USE,
  ///< The masjid is still in use and cannot be removed.
  ///< HTTP: -
  ///< Raised by: the server's masjid routes.
  MASJID_RULES_INVALID,
  ///< The masjid's timetable rules are not valid.
  ///< HTTP: -
  ///< Raised by: the server's masjid routes.
  LOCAL_NONE_CONFIGURED,
  ///< No local source is configured.
  ///< HTTP: -
  ///< Raised by: the server's local suggestions.
  LOCAL_SUGGEST_UNAVAILABLE,
  ///< Local suggestions are not available.
  ///< HTTP: -
  ///< Raised by: the server's local suggestions.
  STREAM_UNSUPPORTED,
  ///< The stream's format is not supported.
  ///< HTTP: -
  ///< Raised by: the server's stream routes.
  STREAM_OFFLINE,
  ///< The stream is offline.
  ///< HTTP: -
  ///< Raised by: the server's stream routes.
  STREAM_RESOLVE_FAILED,
  ///< The stream's address could not be resolved.
  ///< HTTP: -
  ///< Raised by: the server's stream routes.
  STREAM_NOT_FOUND,
  ///< The stream does not exist.
  ///< HTTP: -
  ///< Raised by: the server's stream routes.
  LLM_NO_DEFAULT,
  ///< No default language model is set.
  ///< HTTP: -
  ///< Raised by: the server's language-model calls.
  LLM_PROVIDER_ERROR,
  ///< The language-model provider answered with an error.
  ///< HTTP: -
  ///< Raised by: the server's language-model calls.
  LLM_TIMEOUT,
  ///< The language model did not answer in time.
  ///< HTTP: -
  ///< Raised by: the server's language-model calls.
  LLM_INVALID_JSON,
  ///< The language model's answer was not the JSON asked for.
  ///< HTTP: -
  ///< Raised by: the server's language-model calls.
  LLM_VISION_NOT_AVAILABLE,
  ///< The chosen language model cannot read images.
  ///< HTTP: -
  ///< Raised by: the server's language-model calls.
  LLM_RATE_LIMITED,
  ///< The language-model provider is limiting requests.
  ///< HTTP: -
  ///< Raised by: the server's language-model calls.
  SCENE_UNKNOWN,
  ///< The scene is not known.
  ///< HTTP: -
  ///< Raised by: the server's scene routes.
  SCENE_NO_ROOM,
  ///< The scene names no room.
  ///< HTTP: -
  ///< Raised by: the server's scene routes.
  SHORTCUT_TOKEN_INVALID,
  ///< The shortcut link's token is unknown or revoked.
  ///< HTTP: -
  ///< Raised by: the server's shortcut routes.
  HOMEKIT_BRIDGE_DOWN,
  ///< A HomeKit press with no bridge running for this home.
  ///< HTTP: -
  ///< Raised by: the hub's HomeKit bridge.
  HOMEKIT_UNPAIRED,
  ///< A HomeKit press while the bridge is not yet paired with a Home app.
  ///< HTTP: -
  ///< Raised by: the hub's HomeKit bridge.
  HOMEKIT_MDNS_FAILED,
  ///< The bridge runs but could not announce itself on the network, so no home hub can find it.
  ///< HTTP: -
  ///< Raised by: the hub's HomeKit bridge.
  TRAVEL_UNAVAILABLE,
  ///< Travel times are not available.
  ///< HTTP: -
  ///< Raised by: the server's travel times.
  HA_NOT_CONNECTED,
  ///< The household has no Home Assistant connection.
  ///< HTTP: -
  ///< Raised by: the server's Home Assistant calls.
  HA_UNREACHABLE,
  ///< Home Assistant could not be reached.
  ///< HTTP: -
  ///< Raised by: the server's Home Assistant calls.
  HA_AUTH_FAILED,
  ///< Home Assistant refused the access token.
  ///< HTTP: -
  ///< Raised by: the server's Home Assistant calls.
  HA_ENTITY_UNKNOWN,
  ///< Home Assistant does not know the entity.
  ///< HTTP: -
  ///< Raised by: the server's Home Assistant calls.
  HA_SERVICE_FAILED,
  ///< A Home Assistant service call failed.
  ///< HTTP: -
  ///< Raised by: the server's Home Assistant calls.
  AGENT_NOT_ENROLLED,
  ///< The hub is not enrolled.
  ///< HTTP: -
  ///< Raised by: the server's hub routes.
  AGENT_ALREADY_ENROLLED,
  ///< The hub is already enrolled.
  ///< HTTP: -
  ///< Raised by: the server's hub enrolment.
  AGENT_CODE_INVALID,
  ///< A wrong, used or expired one-time enrolment code offered by a hub.
  ///< HTTP: -
  ///< Raised by: the server's hub enrolment.
  AGENT_TOKEN_INVALID,
  ///< A hub's token is unknown or revoked.
  ///< HTTP: -
  ///< Raised by: the server's hub routes.
  AGENT_OFFLINE,
  ///< The household's hub is not in touch with the server.
  ///< HTTP: -
  ///< Raised by: the server's hub orders.
  AGENT_UNSUPPORTED,
  ///< An AirPlay speaker this hub cannot play: said in the result, nothing tried.
  ///< HTTP: -
  ///< Raised by: the hub's speaker delivery, in that speaker's result.
  AGENT_REPORT_INVALID,
  ///< The server refuses a hub's acknowledgement or outcome report; on an outcome report the details' "index"
  ///< names the first bad outcome, and no index refuses the whole call.
  ///< HTTP: 422
  ///< Raised by: the server's hub report routes.
  AGENT_CLOCK_UNTRUSTED,
  ///< A due moment whose window passed while this machine's clock was not trusted; the moment is recorded as
  ///< missed.
  ///< HTTP: -
  ///< Raised by: the hub's firing.
  AGENT_PLAN_STALE,
  ///< The server refuses a hub's acknowledgement of a plan revision; the hub fetches the plan again and
  ///< acknowledges that revision.
  ///< HTTP: 409
  ///< Raised by: the server's hub plan routes.
  SONOS_NOT_LINKED,
  ///< The household has no Sonos link.
  ///< HTTP: -
  ///< Raised by: the server's Sonos calls.
  SONOS_LINK_FAILED,
  ///< Linking the Sonos account failed.
  ///< HTTP: -
  ///< Raised by: the server's Sonos link.
  SONOS_AUTH_FAILED,
  ///< Sonos refused the account's access.
  ///< HTTP: -
  ///< Raised by: the server's Sonos calls.
  SONOS_UNREACHABLE,
  ///< The Sonos service could not be reached.
  ///< HTTP: -
  ///< Raised by: the server's Sonos calls.
  SONOS_PLAYER_GONE,
  ///< The Sonos player is no longer in the account.
  ///< HTTP: -
  ///< Raised by: the server's Sonos calls.
  SONOS_CLIP_UNSUPPORTED,
  ///< The Sonos player cannot play audio clips.
  ///< HTTP: -
  ///< Raised by: the server's Sonos calls.
  SONOS_CLIP_FAILED,
  ///< Playing the audio clip on the Sonos player failed.
  ///< HTTP: -
  ///< Raised by: the server's Sonos calls.
  MASJID_MAP_IMPORT_FAILED,
  ///< Importing masjids from the map failed.
  ///< HTTP: -
  ///< Raised by: the server's masjid import.
  FIRST_SIGHT_LIMITED,
  ///< The first-sight service is limited for now.
  ///< HTTP: -
  ///< Raised by: the server's first-sight routes.
  MASJID_NOT_CHECKED,
  ///< The masjid's timetable has not been checked yet.
  ///< HTTP: -
  ///< Raised by: the server's masjid routes.
  TRIP_NOT_FOUND,
  ///< The trip does not exist.
  ///< HTTP: -
  ///< Raised by: the server's trip routes.
  AIRPORT_UNKNOWN,
  ///< The airport is not known.
  ///< HTTP: -
  ///< Raised by: the server's trip routes.
  TRIP_LEG_IMPOSSIBLE,
  ///< A leg of the trip cannot happen as given.
  ///< HTTP: -
  ///< Raised by: the server's trip routes.
  PUSH_NOT_CONFIGURED,
  ///< Push notifications are not configured on this server.
  ///< HTTP: -
  ///< Raised by: the server's push routes.
  PUSH_ENDPOINT_REFUSED,
  ///< The push endpoint refused the subscription.
  ///< HTTP: -
  ///< Raised by: the server's push routes.
  LOCATION_SQUARE_REFUSED,
  ///< The location square was refused.
  ///< HTTP: -
  ///< Raised by: the server's location routes.
  PUSH_SEND_FAILED,
  ///< Sending the push notification failed.
  ///< HTTP: -
  ///< Raised by: the server's push sender.
  INVITE_CODE_DEAD,
  ///< The invite code is no longer valid.
  ///< HTTP: -
  ///< Raised by: the server's invitation routes.
  PROFILE_HAS_LOGIN,
  ///< The profile already has a login.
  ///< HTTP: -
  ///< Raised by: the server's profile routes.
  ACCOUNT_HAS_PERSON,
  ///< The account is already tied to a person.
  ///< HTTP: -
  ///< Raised by: the server's account routes.
  RESET_NOT_FOUND,
  ///< The password reset does not exist.
  ///< HTTP: -
  ///< Raised by: the server's password reset.
  RESET_EXPIRED,
  ///< The password reset has expired.
  ///< HTTP: -
  ///< Raised by: the server's password reset.
  RESET_USED,
  ///< The password reset has already been used.
  ///< HTTP: -
  ///< Raised by: the server's password reset.
  JOIN_NOT_ALONE,
  ///< The account cannot join another household while others share its own.
  ///< HTTP: -
  ///< Raised by: the server's household join.
  JOIN_DEFAULT_HOUSEHOLD,
  ///< The default household cannot be joined this way.
  ///< HTTP: -
  ///< Raised by: the server's household join.
  JOIN_SAME_HOUSEHOLD,
  ///< The account is already in that household.
  ///< HTTP: -
  ///< Raised by: the server's household join.
  RULE_NOT_YOURS,
  ///< The rule belongs to someone else.
  ///< HTTP: -
  ///< Raised by: the server's rule routes.
  EMAIL_NOT_CONFIGURED,
  ///< Every e-mail route while the server's e-mail sending is off.
  ///< HTTP: 503
  ///< Raised by: the server's e-mail routes.
  EMAIL_TOKEN_NOT_FOUND,
  ///< The e-mail confirmation or undo link is not known.
  ///< HTTP: -
  ///< Raised by: the server's e-mail routes.
  EMAIL_TOKEN_EXPIRED,
  ///< The e-mail confirmation or undo link has expired.
  ///< HTTP: -
  ///< Raised by: the server's e-mail routes.
  EMAIL_TAKEN,
  ///< The e-mail address is already used by another account.
  ///< HTTP: -
  ///< Raised by: the server's e-mail routes.
  AI_READS_EXHAUSTED,
  ///< The household has used up its AI reads for now.
  ///< HTTP: -
  ///< Raised by: the server's AI features.
  AI_NOT_AVAILABLE,
  ///< AI features are not available.
  ///< HTTP: -
  ///< Raised by: the server's AI features.
  OPENROUTER_LINK_FAILED,
  ///< Linking the OpenRouter account failed.
  ///< HTTP: -
  ///< Raised by: the server's OpenRouter link.
  SIGNUP_UNAVAILABLE,
  ///< Sign-up is not available.
  ///< HTTP: -
  ///< Raised by: the server's sign-up routes.
  SIGNUP_CLOSED,
  ///< Sign-up is closed.
  ///< HTTP: -
  ///< Raised by: the server's sign-up routes.
  SIGNUP_NOT_FOUND,
  ///< The sign-up does not exist.
  ///< HTTP: -
  ///< Raised by: the server's sign-up routes.
  HOUSEHOLD_PENDING,
  ///< The household is still pending.
  ///< HTTP: -
  ///< Raised by: the server's household routes.
  FEATURE_OFF,
  ///< The feature is switched off.
  ///< HTTP: -
  ///< Raised by: the server's feature switches.
  LAN_NOT_SERVED,
  ///< A household that may not reach into a home network asked for such a reach (server-side speakers, Hue, or
  ///< a Home Assistant or webhook address not on the public internet).
  ///< HTTP: 403
  ///< Raised by: lan_not_served, in the server's host vetting.
  QUOTA_EXCEEDED,
  ///< The household has used up its quota.
  ///< HTTP: -
  ///< Raised by: the server's quota checks.
  HUB_CLAIM_INVALID,
  ///< An unknown, expired or used claim polled by a hub.
  ///< HTTP: -
  ///< Raised by: the server's hub claims.
  AGENT_PLAN_REFUSED,
  ///< After the hub refused a schedule, every beat it sends carries this code as its error, with the reason,
  ///< until a schedule is taken again.
  ///< HTTP: -
  ///< Raised by: the hub's beat.
  SUPPORT_REPORT_NOT_FOUND,
  ///< The support report does not exist.
  ///< HTTP: -
  ///< Raised by: the server's support routes.
  SUPPORT_REPORT_NOT_DELETABLE,
  ///< The support report cannot be deleted.
  ///< HTTP: -
  ///< Raised by: the server's support routes.
  HUB_DOWNLOAD_NOT_FOUND,
  ///< The hub download does not exist.
  ///< HTTP: -
  ///< Raised by: the server's hub downloads.
  GOOGLE_PLACES_UNAVAILABLE,
  ///< The Google Places service is unavailable.
  ///< HTTP: -
  ///< Raised by: the server's place search.
  MASJIDBOX_ACCESS_NEEDED,
  ///< Masjidbox access has not been granted.
  ///< HTTP: -
  ///< Raised by: the server's Masjidbox calls.
  MASJIDBOX_UNAVAILABLE,
  ///< Masjidbox is unavailable.
  ///< HTTP: -
  ///< Raised by: the server's Masjidbox calls.
  MASJIDBOX_MASJID_NOT_MATCHED,
  ///< The masjid could not be matched to one on Masjidbox.
  ///< HTTP: -
  ///< Raised by: the server's Masjidbox calls.
  MASJIDBOX_NO_TIMETABLE,
  ///< Masjidbox holds no timetable for the masjid.
  ///< HTTP: -
  ///< Raised by: the server's Masjidbox calls.
  MASJIDBOX_MASJID_GONE,
  ///< The masjid is no longer on Masjidbox.
  ///< HTTP: -
  ///< Raised by: the server's Masjidbox calls.
};
)
// clang-format on

// How many codes there are; ERROR_CODE_NAMES holds the text of each (exactly its name), indexed by its value.
inline constexpr std::size_t ERROR_CODE_COUNT = ERROR_CODE_NAMES.size();

// The code's text (its name).
constexpr std::string_view to_text(ErrorCode code) { return ERROR_CODE_NAMES[static_cast<std::size_t>(code)]; }
// The member whose name is exactly `text` (case and every character count), or none.
std::optional<ErrorCode> error_code_from_text(std::string_view text) noexcept;
// The same, for callers that treat an unknown code as bad input: throws ValueError
// "'<text>' is not a valid ErrorCode".
ErrorCode parse_error_code(std::string_view text);

// In JSON a code is its text; reading one back accepts a member's name only (ValueError otherwise).
void to_json(json::Json& value, ErrorCode code);
void from_json(const json::Json& value, ErrorCode& code);

// The exception that carries an error the service means to report, with the parts of its envelope attached.
// The server's handler turns it into the envelope with `status` as the HTTP status. Nothing is checked or
// converted: what is given is what the envelope says. Its description (what()) is the message.
class HalvaneError : public Error {
 public:
  HalvaneError(ErrorCode code, std::string message, int status, std::optional<std::string> field = std::nullopt,
               std::optional<json::Json> details = std::nullopt, bool retryable = false,
               std::source_location where = std::source_location::current());
  std::string_view kind() const noexcept override { return "HalvaneError"; }

  ErrorCode code;
  std::string message;
  int status;
  std::optional<std::string> field;
  std::optional<json::Json> details;  // what a caller can act on; never a secret or a raw value
  bool retryable;                     // trying the same request again could succeed; not in the envelope
};

}  // namespace halvane
