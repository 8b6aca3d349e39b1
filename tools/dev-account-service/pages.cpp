/*
 * Builds the account service's HTML pages as strings, each wrapped by page in one document with a
 * shared inline stylesheet. The sign-in page is the only page with behavior. When given the
 * desktop client's port and state, it embeds them as script literals and signs in from the browser
 * in two steps: it first gets a token from this service, then posts that token with the state to
 * the client's loopback callback. Without them it only tells the user how to open the page.
 */
#include "pages.h"

#include <nlohmann/json.hpp>

namespace dev_account {
namespace {

constexpr const char* kStyle = R"(<style>
body{font-family:system-ui,sans-serif;background:#f4f5f7;color:#1d1f24;margin:0}
main{max-width:440px;margin:72px auto;background:#fff;border-radius:12px;padding:32px;
box-shadow:0 2px 12px rgba(0,0,0,.08)}
h1{font-size:22px;margin:0 0 8px}p{color:#555;line-height:1.5}
label{display:block;font-size:14px;margin:16px 0 6px}
input{width:100%;box-sizing:border-box;padding:9px 10px;border:1px solid #ccd;border-radius:8px}
button{margin-top:20px;width:100%;padding:11px;border:0;border-radius:8px;background:#3b5bdb;
color:#fff;font-size:15px;cursor:pointer}button:disabled{background:#99a}
#status{margin-top:16px;min-height:1.5em}.plans{display:flex;gap:16px;max-width:900px;
margin:48px auto}.plan{flex:1;background:#fff;border-radius:12px;padding:24px}
.price{font-size:28px;font-weight:600}
</style>)";

// Title and body are inserted as raw HTML, without escaping; every caller passes fixed markup.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
         "<title>" +
         title + "</title>" + kStyle + "</head><body>" + body + "</body></html>\n";
}

// A JSON string literal that is also safe inside a <script> element.
std::string script_literal(const std::string& text) {
  std::string literal = nlohmann::json(text).dump();
  std::string safe;
  for (char c : literal) {
    if (c == '<')
      safe += "\\u003c";
    else
      safe += c;
  }
  return safe;
}

}  // namespace

std::string sign_in_page(const std::optional<SignInRequest>& request) {
  if (!request) {
    return page("Sign in - Quillfen",
                "<main><h1>Sign in to Quillfen</h1><p>Open this page from the Quillfen "
                "application: it adds the details of your desktop session to the address.</p>"
                "</main>");
  }
  // port and state are the only request values placed in the page, and both go through
  // script_literal. A 200 from the callback shows success and opens the application's URL scheme
  // after 300 ms. A 409 means the state is stale. Any other status, or a network error, re-enables
  // the button for another try.
  std::string script = "<script>\nconst port = " + script_literal(request->port) +
                       ";\nconst state = " + script_literal(request->state) + ";\n" + R"JS(
const statusLine = document.getElementById('status');
const button = document.getElementById('signin');
function show(text, outcome) {
  statusLine.textContent = text;
  document.body.dataset.outcome = outcome;
}
async function signIn() {
  button.disabled = true;
  show('Signing in...', 'pending');
  try {
    const issued = await fetch('/dev/token', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({email: document.getElementById('email').value.trim()}),
    });
    if (!issued.ok) throw new Error('the account service answered HTTP ' + issued.status);
    const {token} = await issued.json();
    const answer = await fetch('http://127.0.0.1:' + port + '/auth/callback', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({token, state}),
    });
    if (answer.status === 200) {
      show('Signed in. You can return to Quillfen.', 'signed_in');
      setTimeout(() => { window.location.href = 'quillfen://auth/success'; }, 300);
    } else if (answer.status === 409) {
      show('This sign-in is no longer current. Start again from Quillfen.', 'stale');
      button.disabled = false;
    } else {
      show('Sign-in failed: Quillfen answered HTTP ' + answer.status + '.', 'failed');
      button.disabled = false;
    }
  } catch (error) {
    show('Sign-in failed: ' + error.message, 'failed');
    button.disabled = false;
  }
}
button.addEventListener('click', signIn);
</script>)JS";
  // The script comes after the form markup, so getElementById finds the status line and the button
  // when it runs.
  return page("Sign in - Quillfen",
              "<main><h1>Sign in to Quillfen</h1><p>Development account service. Any e-mail "
              "address signs in.</p><label for=\"email\">E-mail</label>"
              "<input id=\"email\" type=\"email\" value=\"dev@quillfen.test\">"
              "<button id=\"signin\" type=\"button\">Sign in</button>"
              "<div id=\"status\" role=\"status\"></div></main>" +
                  script);
}

std::string pricing_page() {
  return page("Pricing - Quillfen",
              "<div class=\"plans\">"
              "<div class=\"plan\"><h2>Free</h2><div class=\"price\">$0</div>"
              "<p>100 credits a month. Chat and scheduled tasks.</p></div>"
              "<div class=\"plan\"><h2>Pro</h2><div class=\"price\">$12 / month</div>"
              "<p>1,000 credits a month, messaging channels, priority models.</p></div>"
              "<div class=\"plan\"><h2>Team</h2><div class=\"price\">$30 / month</div>"
              "<p>5,000 shared credits, several seats, usage reports.</p></div>"
              "</div>");
}

std::string index_page() {
  return page("Quillfen development account service",
              "<main><h1>Quillfen development account service</h1>"
              "<p>A loopback stand-in for the account service.</p>"
              "<p><a href=\"/pricing\">Pricing</a></p></main>");
}

}  // namespace dev_account
