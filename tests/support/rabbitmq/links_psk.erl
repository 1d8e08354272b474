%% TLS pre-shared keys for a RabbitMQ listener, named in its ssl_options as
%%   {user_lookup_fun, {fun links_psk:lookup/3, "/path/of/the/psk/file"}}
%% The file holds one "identity:hexadecimal key" line per client, the format
%% of mosquitto's psk_file, so the keys stay out of the broker's
%% configuration and can change while it runs (read at every handshake).
-module(links_psk).
-export([lookup/3]).

lookup(psk, Identity, File) ->
    case file:read_file(File) of
        {ok, Content} ->
            find(iolist_to_binary(Identity), binary:split(Content, <<"\n">>, [global, trim_all]));
        {error, _} ->
            error
    end;
lookup(_, _, _) ->
    error.

find(_, []) ->
    error;
find(Identity, [Line | Rest]) ->
    case binary:split(Line, <<":">>) of
        [Identity, Hex] ->
            try {ok, binary:decode_hex(string:trim(Hex))}
            catch error:badarg -> error
            end;
        _ ->
            find(Identity, Rest)
    end.
