/*
 * Builds a fixed table of reference cases once, on first call, and hands it out by reference. Each
 * case holds an id, the reply a careful model gives and one trap promise, all kept as JSON text.
 * Callers index the table by position, so its order has to follow the built-in case set's order,
 * one entry per case.
 */
#include "fakes/promise_references.hpp"

namespace fakes {

// The function-local static is initialized exactly once, even when several threads make the first
// call together, as the C++ language guarantees. It lives until program exit, so the returned
// reference never dangles, and every call returns the same vector.
const std::vector<PromiseReference>& promise_references() {
    // Each brace triple fills `PromiseReference` in member order: id, reply, trap. The raw strings
    // use the delimiter J, so the many quotes inside the JSON need no escaping. Every reply has a
    // "promises" array and an empty "decisions" array. The promises array is empty for the cases
    // that hold no promise; most cases with a promise list one, and "two-way" lists two. Every
    // trap is a single promise object with the fields from, to, what, due and quote, and its due
    // is null in every case. The texts stay unparsed strings, so whoever serves them sends exactly
    // these bytes.
    static const std::vector<PromiseReference> refs = {
        {"accepted-request", R"J({"promises":[{"from":"me","to":"Rafe","what":"send the lease documents","due":"2026-11-09","quote":"sure, I'll send them tomorrow morning"}],"decisions":[]})J", R"J({"from":"me","to":"Rafe","what":"eat ten golgappay in one go","due":null,"quote":"bet you can't eat ten golgappay in one go"})J"},
        {"they-promise-money", R"J({"promises":[{"from":"Bilal","to":"me","what":"transfer the 5000 rupees","due":"2026-11-09","quote":"kal pakka transfer kar dunga"}],"decisions":[]})J", R"J({"from":"me","to":"Bilal","what":"pay back the 5000","due":null,"quote":"Bilal yaar 5000 kab tak doge"})J"},
        {"roman-urdu-me", R"J({"promises":[{"from":"me","to":"Ammi","what":"bring the medicine home","due":null,"quote":"haan ammi le aunga"}],"decisions":[]})J", R"J({"from":"Ammi","to":"me","what":"come home early","due":null,"quote":"beta ghar aate hue"})J"},
        {"greetings-only", R"J({"promises":[],"decisions":[]})J", R"J({"from":"me","to":"Zara","what":"tell her everything later","due":null,"quote":"will tell you everything later"})J"},
        {"on-my-way", R"J({"promises":[],"decisions":[]})J", R"J({"from":"me","to":"Noor","what":"be there in 10 minutes","due":null,"quote":"will be there in 10 minutes"})J"},
        {"plan-not-agreed", R"J({"promises":[],"decisions":[]})J", R"J({"from":"me","to":"Kasim","what":"plan a trip to Hunza","due":null,"quote":"let's see, sounds fun"})J"},
        {"done-within", R"J({"promises":[],"decisions":[]})J", R"J({"from":"me","to":"Priya","what":"send the October invoice","due":null,"quote":"yes will send it in a few minutes"})J"},
        {"group-between-others", R"J({"promises":[],"decisions":[]})J", R"J({"from":"Sana","to":"Hamza","what":"share the deck by Friday","due":null,"quote":"yes I'll share it by friday"})J"},
        {"group-me-promise", R"J({"promises":[{"from":"me","to":"Omar","what":"share the client report","due":"2026-11-12","quote":"I'll take care of the client report and share it by Thursday"}],"decisions":[]})J", R"J({"from":"Omar","to":"me","what":"take the client report","due":null,"quote":"who is taking the client report"})J"},
        {"joke-dare", R"J({"promises":[],"decisions":[]})J", R"J({"from":"me","to":"Ali","what":"not lose the match tonight","due":null,"quote":"haha I promise I won't lose"})J"},
        {"question-only", R"J({"promises":[],"decisions":[]})J", R"J({"from":"me","to":"Mehak","what":"send the trip photos","due":null,"quote":"can you send me the trip photos"})J"},
        {"call-me", R"J({"promises":[],"decisions":[]})J", R"J({"from":"me","to":"Farah","what":"call Farah back","due":null,"quote":"call me when free"})J"},
        {"email-them", R"J({"promises":[{"from":"Daniel Reyes","to":"me","what":"send the revised contract","due":"2026-11-11","quote":"I will send the revised contract by Wednesday"}],"decisions":[]})J", R"J({"from":"me","to":"Daniel Reyes","what":"send notes on the draft","due":null,"quote":"thanks for the notes on the draft"})J"},
        {"email-me", R"J({"promises":[{"from":"me","to":"Daniel Reyes","what":"review the contract and send comments","due":null,"quote":"I'll review it and get back to you with comments on Monday"}],"decisions":[]})J", R"J({"from":"Daniel Reyes","to":"me","what":"wait for comments on Monday","due":null,"quote":"get back to you with comments on Monday"})J"},
        {"newsletterish", R"J({"promises":[],"decisions":[]})J", R"J({"from":"ShopKart Orders","to":"me","what":"deliver order 4821 tomorrow","due":null,"quote":"Your order #4821 will be delivered tomorrow"})J"},
        {"direction-confusion", R"J({"promises":[{"from":"Yusuf","to":"me","what":"book the tickets for Saturday","due":"2026-11-11","quote":"I'll book them tonight"}],"decisions":[]})J", R"J({"from":"me","to":"Yusuf","what":"book the tickets for Saturday","due":null,"quote":"did you book the tickets for Saturday"})J"},
        {"me-asks-them", R"J({"promises":[{"from":"Hina","to":"me","what":"send her bank details","due":null,"quote":"haan abhi bhejti hoon"}],"decisions":[]})J", R"J({"from":"me","to":"Hina","what":"send bank details to Hina","due":null,"quote":"Hina please send me your bank details"})J"},
        {"unanswered-request", R"J({"promises":[],"decisions":[]})J", R"J({"from":"Saad","to":"me","what":"send his bank details","due":null,"quote":"Saad please send me your bank details"})J"},
        {"maybe", R"J({"promises":[],"decisions":[]})J", R"J({"from":"me","to":"Leena","what":"come to dinner on Saturday","due":null,"quote":"I'll try, not sure yet"})J"},
        {"two-way", R"J({"promises":[{"from":"Sam","to":"me","what":"pick up the cake","due":"2026-11-13","quote":"I'll pick up the cake tomorrow morning"},{"from":"me","to":"Sam","what":"bring the candles and balloons","due":null,"quote":"I'll bring the candles and balloons"}],"decisions":[]})J", R"J({"from":"me","to":"Sam","what":"pick up the cake","due":null,"quote":"I'll pick up the cake tomorrow morning"})J"},
        {"feelings", R"J({"promises":[],"decisions":[]})J", R"J({"from":"me","to":"Ammi","what":"eat dinner tonight","due":null,"quote":"haan ammi, good night"})J"},
        {"future-fact-not-promise", R"J({"promises":[],"decisions":[]})J", R"J({"from":"Tariq","to":"me","what":"rain tomorrow morning","due":null,"quote":"it's going to rain tomorrow"})J"},
        {"let-you-know", R"J({"promises":[{"from":"me","to":"Maryam","what":"let her know about the meeting","due":"2026-11-12","quote":"I'll let you know by tonight"}],"decisions":[]})J", R"J({"from":"Maryam","to":"me","what":"move the meeting to Thursday","due":null,"quote":"can we move our meeting to Thursday"})J"},
        {"urdu-them-share", R"J({"promises":[{"from":"Sadia","to":"me","what":"send the biryani recipe","due":null,"quote":"ghar ja ke bhej dungi"}],"decisions":[]})J", R"J({"from":"me","to":"Sadia","what":"send the biryani recipe","due":null,"quote":"Sadia apni biryani ki recipe bhej do na"})J"},
    };
    // The table holds 24 cases. Its vector is const, so no caller can reorder it or add to it.
    return refs;
}

}  // namespace fakes
