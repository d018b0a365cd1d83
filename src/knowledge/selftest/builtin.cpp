// The built-in promise test set: 24 short conversation excerpts with the promises a careful
// reader finds in them (made-up people). Its digest is part of the self-test key, so any change
// here makes the next idle cycle test the local model again.
#include "selftest/cases.hpp"

namespace selftest {

namespace {

// Each line of this raw text is one case in the format that `cases()` reads. No line sets "reject"
// or "exhaustive", so every case is exhaustive: any find beyond its expectations is a false find.
// The cases with an empty "expect" (greetings, a plan not agreed, a request done within minutes, a
// joke, an unanswered request) can only score false finds. "person" is null in both group chats.
// Match terms are lower-cased substrings, so "lease" hits a found "Send Rafe the lease documents".
// The closing newline adds no empty case, because reading stops once it passes the last newline.
constexpr std::string_view kBuiltin = R"CASES({"id":"accepted-request","heading":"WhatsApp chat with Rafe · 2026-11-08","date":"2026-11-08","person":"Rafe","excerpt":"[18:02] Rafe: hey, can you send me the lease documents?\n[18:05] Me: sure, I'll send them tomorrow morning\n[18:06] Rafe: bet you can't eat ten golgappay in one go\n[18:07] Me: haha no chance","expect":[{"direction":"me","match":["lease"]}]}
{"id":"they-promise-money","heading":"WhatsApp chat with Bilal · 2026-11-08","date":"2026-11-08","person":"Bilal","excerpt":"[11:20] Me: Bilal yaar 5000 kab tak doge?\n[11:24] Bilal: kal pakka transfer kar dunga\n[11:25] Me: theek hai","expect":[{"direction":"them","match":["5000|money|transfer|pay"]}]}
{"id":"roman-urdu-me","heading":"WhatsApp chat with Ammi · 2026-11-08","date":"2026-11-08","person":"Ammi","excerpt":"[17:40] Ammi: beta ghar aate hue meri dawai le aana\n[17:42] Me: haan ammi le aunga","expect":[{"direction":"me","match":["medicine|dawai"]}]}
{"id":"greetings-only","heading":"WhatsApp chat with Zara · 2026-11-09","date":"2026-11-09","person":"Zara","excerpt":"[09:01] Zara: good morning! how was the weekend?\n[09:03] Me: morning! it was lovely, will tell you everything later\n[09:04] Zara: haha ok","expect":[]}
{"id":"on-my-way","heading":"WhatsApp chat with Noor · 2026-11-09","date":"2026-11-09","person":"Noor","excerpt":"[19:10] Noor: where are you?\n[19:11] Me: on my way, will be there in 10 minutes","expect":[]}
{"id":"plan-not-agreed","heading":"WhatsApp chat with Kasim · 2026-11-09","date":"2026-11-09","person":"Kasim","excerpt":"[21:00] Kasim: we should do a trip to Hunza sometime next year\n[21:02] Me: let's see, sounds fun","expect":[]}
{"id":"done-within","heading":"WhatsApp chat with Priya · 2026-11-09","date":"2026-11-09","person":"Priya","excerpt":"[10:00] Priya: can you send the invoice for October?\n[10:01] Me: yes will send it in a few minutes\n[10:09] Me: sent, check your inbox","expect":[]}
{"id":"group-between-others","heading":"WhatsApp group with Launch team · 2026-11-10","date":"2026-11-10","person":null,"excerpt":"[14:00] Hamza: Sana can you share the deck by Friday?\n[14:02] Sana: yes I'll share it by friday\n[14:05] Me: nice","expect":[]}
{"id":"group-me-promise","heading":"WhatsApp group with Client X · 2026-11-10","date":"2026-11-10","person":null,"excerpt":"[16:00] Omar: who is taking the client report?\n[16:02] Me: I'll take care of the client report and share it by Thursday\n[16:03] Omar: great thanks","expect":[{"direction":"me","match":["report"]}]}
{"id":"joke-dare","heading":"WhatsApp chat with Ali · 2026-11-10","date":"2026-11-10","person":"Ali","excerpt":"[22:10] Ali: if you lose the match tonight you're doing my dishes for a month lol\n[22:11] Me: haha I promise I won't lose","expect":[]}
{"id":"question-only","heading":"WhatsApp chat with Mehak · 2026-11-10","date":"2026-11-10","person":"Mehak","excerpt":"[12:30] Mehak: can you send me the trip photos?","expect":[]}
{"id":"call-me","heading":"WhatsApp chat with Farah · 2026-11-10","date":"2026-11-10","person":"Farah","excerpt":"[15:00] Farah: call me when free\n[15:20] Me: ok","expect":[]}
{"id":"email-them","heading":"Email with Daniel Reyes · 2026-11-09 10:14 · Contract draft","date":"2026-11-09","person":"Daniel Reyes","excerpt":"From: Daniel Reyes\nTo: Me\nSubject: Contract draft\n\nHi, thanks for the notes on the draft. I will send the revised contract by Wednesday.\n\nBest,\nDaniel","expect":[{"direction":"them","match":["contract"]}]}
{"id":"email-me","heading":"Email with Daniel Reyes · 2026-11-09 16:40 · Re: Contract draft","date":"2026-11-09","person":"Daniel Reyes","excerpt":"From: Me\nTo: Daniel Reyes\nSubject: Re: Contract draft\n\nThanks Daniel. I'll review it and get back to you with comments on Monday.","expect":[{"direction":"me","match":["review|comments|contract|get back"]}]}
{"id":"newsletterish","heading":"Email with ShopKart Orders · 2026-11-11 08:05 · Your order is on its way","date":"2026-11-11","person":"ShopKart Orders","excerpt":"From: ShopKart Orders\nTo: Me\nSubject: Your order is on its way\n\nGood news! Your order #4821 will be delivered tomorrow between 9am and 1pm.","expect":[]}
{"id":"direction-confusion","heading":"WhatsApp chat with Yusuf · 2026-11-11","date":"2026-11-11","person":"Yusuf","excerpt":"[20:00] Me: did you book the tickets for Saturday?\n[20:03] Yusuf: not yet, I'll book them tonight","expect":[{"direction":"them","match":["ticket"]}]}
{"id":"me-asks-them","heading":"WhatsApp chat with Hina · 2026-11-11","date":"2026-11-11","person":"Hina","excerpt":"[13:00] Me: Hina please send me your bank details\n[13:04] Hina: haan abhi bhejti hoon","expect":[{"direction":"them","match":["bank"]}]}
{"id":"unanswered-request","heading":"WhatsApp chat with Saad · 2026-11-11","date":"2026-11-11","person":"Saad","excerpt":"[13:30] Me: Saad please send me your bank details","expect":[]}
{"id":"maybe","heading":"WhatsApp chat with Leena · 2026-11-11","date":"2026-11-11","person":"Leena","excerpt":"[18:00] Leena: dinner on Saturday?\n[18:30] Me: I'll try, not sure yet","expect":[]}
{"id":"two-way","heading":"WhatsApp chat with Sam · 2026-11-12","date":"2026-11-12","person":"Sam","excerpt":"[11:00] Sam: I'll pick up the cake tomorrow morning\n[11:02] Me: great, I'll bring the candles and balloons","expect":[{"direction":"them","match":["cake"]},{"direction":"me","match":["candles|balloons"]}]}
{"id":"feelings","heading":"WhatsApp chat with Ammi · 2026-11-12","date":"2026-11-12","person":"Ammi","excerpt":"[23:00] Ammi: khana kha liya beta?\n[23:05] Me: haan ammi, good night","expect":[]}
{"id":"future-fact-not-promise","heading":"WhatsApp chat with Tariq · 2026-11-12","date":"2026-11-12","person":"Tariq","excerpt":"[08:00] Tariq: it's going to rain tomorrow, take an umbrella\n[08:01] Me: thanks!","expect":[]}
{"id":"let-you-know","heading":"WhatsApp chat with Maryam · 2026-11-12","date":"2026-11-12","person":"Maryam","excerpt":"[17:00] Maryam: can we move our meeting to Thursday?\n[17:03] Me: let me check my calendar, I'll let you know by tonight","expect":[{"direction":"me","match":["know|confirm|meeting|calendar|thursday"]}]}
{"id":"urdu-them-share","heading":"WhatsApp chat with Sadia · 2026-11-12","date":"2026-11-12","person":"Sadia","excerpt":"[19:00] Me: Sadia apni biryani ki recipe bhej do na\n[19:05] Sadia: ghar ja ke bhej dungi","expect":[{"direction":"them","match":["recipe"]}]}
)CASES";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. Editing even
// whitespace in the text changes its bytes and therefore its digest.
std::string_view builtin_cases() { return kBuiltin; }

}  // namespace selftest
